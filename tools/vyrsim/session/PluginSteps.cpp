// The session's instructions through the plug-in's own doors: its C interface and its panel.

#include <cstdio>
#include <string>

#include "Panel/BetterConsoleApi.h"
#include "host/PanelHost.h"
#include "host/PluginHost.h"
#include "session/SessionRunner.h"

namespace vyrsim {

bool SessionRunner::RunCapiStep(const SessionStep& step, RE::Actor& actor) {
  if (step.op == SessionOp::CapiPlay) {
    const VYRAPI_AnimationName first{0, ""};
    if (exports_.play(&actor, step.seconds, step.text.c_str(), &first) != 0)
      std::printf("capi play %08X: refused\n", actor.GetFormID());
  } else if (step.op == SessionOp::CapiStop) {
    if (!exports_.detach(&actor, step.seconds)) std::printf("capi stop %08X: false\n", actor.GetFormID());
  }
  return true;
}

// The console plug-in reaches the panel through the plug-in's receiver the first time it is
// shown. A control draws the panel once (not printed): the click happens in that draw.
bool SessionRunner::RunPanel(const SessionStep& step) {
  PanelHost& panel = *surfaces_.panel;
  if (!panel.IsConnected()) {
    std::string error;
    void* receiver = surfaces_.plugin->FindSymbol(BetterConsole::kReceiverSymbol);
    if (!receiver) return Bad(step.line, std::string("the plug-in has no ") + BetterConsole::kReceiverSymbol + " export");
    if (!panel.Connect(receiver, &error)) return Bad(step.line, "the panel does not connect: " + error);
  }
  switch (step.panel) {
    case PanelAction::Draw: {
      const std::string text = panel.Draw();
      std::fwrite(text.data(), 1, text.size(), stdout);
      return true;
    }
    case PanelAction::Tab: panel.PickTab(step.number); break;
    case PanelAction::Pick: panel.PickItem(step.number); break;
    case PanelAction::Press: panel.Press(step.text); break;
    case PanelAction::Toggle: panel.Toggle(step.text); break;
    case PanelAction::Slide: panel.SetSlider(step.text, double(step.value)); break;
    case PanelAction::Commit: panel.CommitText(step.text, step.words.front()); break;
  }
  panel.Draw();
  return true;
}

}  // namespace vyrsim

/*
 * Checks the services the host offers to plugins: messages between them, exports found by module
 * name, and the console. Messages go to the listeners registered for their sender. The console
 * keeps a numbered history that readers follow with a cursor, sends printed lines to a sink, and
 * hands typed lines to an executor. The console is one shared object, so its tests remove the sink
 * and executor they install.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Console.h"
#include "Platform/Messaging.h"
#include "Platform/Modules.h"
#include "SmallWorld.h"

namespace {

TEST(Messaging, ListenersOfASenderReceiveItsMessagesInRegistrationOrder) {
  test::SmallWorld w;
  std::vector<std::string> got;
  // Builds a listener that notes its own name, the sender, the type and the first byte of the
  // data, or '-' when there is none.
  auto record = [&got](const char* who) {
    return [&got, who](Host::Message* m) {
      got.push_back(std::string(who) + ":" + m->sender + ":" + std::to_string(m->type) + ":" +
                    (m->data ? *static_cast<const char*>(m->data) : '-'));
    };
  };
  ASSERT_TRUE(Host::RegisterListener("SFSE", record("a")));
  ASSERT_TRUE(Host::RegisterListener("Other", record("o")));
  ASSERT_TRUE(Host::RegisterListener("SFSE", record("b")));
  char payload = 'x';
  Host::DispatchMessage(Host::kHostSender, Host::kDataLoaded, &payload, 1);
  Host::DispatchMessage("SFSE", Host::kPostLoad);
  // The host's own messages arrive under the sender name "SFSE". The listener for "Other" gets
  // nothing, and a comes before b in both rounds.
  EXPECT_EQ(got, (std::vector<std::string>{"a:SFSE:2:x", "b:SFSE:2:x", "a:SFSE:0:-", "b:SFSE:0:-"}));

  Host::SetListenerRegistrationRefused(true);
  EXPECT_FALSE(Host::RegisterListener("SFSE", record("refused")));
  // Turned off again so that later registrations work.
  Host::SetListenerRegistrationRefused(false);
  got.clear();
  Host::DispatchMessage("SFSE", Host::kPostPostLoad);
  // Only a and b answer: the refused listener wasn't added.
  EXPECT_EQ(got.size(), 2u);
}

TEST(Modules, ExportsAreFoundByTheModulesLiteralName) {
  test::SmallWorld w;
  struct Exports {
    static int RegisterCommand(int x) { return x + 1; }
  };
  Host::LoadModule("CustomCommandFramework.dll", {Host::MakeExport("RegisterCommand", &Exports::RegisterCommand)});
  Host::ModuleHandle module = Host::GetModuleHandle("CustomCommandFramework.dll");
  ASSERT_NE(module, nullptr);
  // Unlike the Windows function of the same name, this one minds case and doesn't add a missing
  // ".dll".
  EXPECT_EQ(Host::GetModuleHandle("customcommandframework.dll"), nullptr);
  EXPECT_EQ(Host::GetModuleHandle("CustomCommandFramework"), nullptr);
  auto fn = Host::GetModuleExportAs<int (*)(int)>(module, "RegisterCommand");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(41), 42);
  EXPECT_EQ(Host::GetModuleExport(module, "OpenStudio"), nullptr);
  // A null module gives a null export, so a failed module lookup can be passed straight on.
  EXPECT_EQ(Host::GetModuleExport(nullptr, "RegisterCommand"), nullptr);
  EXPECT_TRUE(Host::UnloadModule("CustomCommandFramework.dll"));
  EXPECT_EQ(Host::GetModuleHandle("CustomCommandFramework.dll"), nullptr);
  EXPECT_FALSE(Host::UnloadModule("CustomCommandFramework.dll"));
}

}  // namespace

namespace {

TEST(Console, HistoryIsNumberedAndRecordedLinesSkipTheSink) {
  RE::ConsoleLog* log = RE::ConsoleLog::GetSingleton();
  std::vector<std::string> sunk;
  // The sink may call back into the log, so the log can't hold its lock while the sink runs.
  // "printed" enters the history before the sink is called, which puts the line recorded there
  // second.
  log->SetSink([&sunk](std::string_view line) {
    sunk.emplace_back(line);
    RE::ConsoleLog::GetSingleton()->Record("recorded from the sink");  // allowed; no deadlock
  });
  std::uint64_t cursor = 0;
  log->GetHistorySince(cursor);  // skip what earlier tests printed
  log->Print("printed");
  log->Record("echo");
  // A copy, because reading moves the cursor and the starting point is needed again further down.
  std::uint64_t from = cursor;
  EXPECT_EQ(log->GetHistorySince(from), (std::vector<std::string>{"printed", "recorded from the sink", "echo"}));
  EXPECT_EQ(from, cursor + 3);
  EXPECT_TRUE(log->GetHistorySince(from).empty()) << "the cursor moved past what was read";
  EXPECT_EQ(sunk, (std::vector<std::string>{"printed"}));

  // A reader that fell behind the history's length gets what is still kept.
  for (std::size_t i = 0; i < RE::ConsoleLog::kHistoryLines + 10; ++i) log->Record(std::to_string(i));
  std::uint64_t behind = cursor;
  const std::vector<std::string> kept = log->GetHistorySince(behind);
  ASSERT_EQ(kept.size(), RE::ConsoleLog::kHistoryLines);
  EXPECT_EQ(kept.back(), std::to_string(RE::ConsoleLog::kHistoryLines + 9));
  // The sink refers to a local vector and must not outlive the test.
  log->SetSink({});
}

TEST(Console, TypedLinesRunThroughTheHostsExecutor) {
  RE::ConsoleLog* log = RE::ConsoleLog::GetSingleton();
  EXPECT_FALSE(log->Execute("vyr play x.glb")) << "no executor installed";
  std::vector<std::string> typed;
  // The executor's result becomes the result of Execute. It prints while it runs, so it too must
  // be called without the log's lock held.
  log->SetExecutor([&](std::string_view line) {
    typed.emplace_back(line);
    RE::ConsoleLog::GetSingleton()->Print("ran");  // a command prints while it runs
    return line != "refused";
  });
  EXPECT_TRUE(log->Execute("vyr play x.glb"));
  EXPECT_FALSE(log->Execute("refused"));
  // A refused line still reached the executor; refusing is the executor's decision.
  EXPECT_EQ(typed, (std::vector<std::string>{"vyr play x.glb", "refused"}));
  // Removes the reference to the local vector and brings back the state without an executor, where
  // Execute returns false.
  log->SetExecutor({});
  EXPECT_FALSE(log->Execute("vyr stop"));
}

}  // namespace

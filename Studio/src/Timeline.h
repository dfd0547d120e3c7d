#pragma once
// The page's timeline: for every actor the plug-in's panel lists, what its graph does now (the
// clip's time ratio, a blend graph, the sequence phase) and what changed since the last sample
// (a generator started or replaced, stopped, a phase began). Read through the panel, the
// plug-in's own door: each actor is selected in the studio's panel in turn, then the page's own
// tab and actor selection are put back.
//
// Thread: main thread (it draws the panel).

#include <cstdint>
#include <map>
#include <string>

#include "PanelMirror.h"

namespace Studio {

class Timeline {
 public:
  // One sample of every listed actor as the page's JSON array of
  // {"id", "name", "state", "ratio" (null unless a clip plays), "phase" (-1 without a sequence),
  // "event" (null, "play", "stop" or "phase N")}; "[]" when the panel is not connected.
  std::string Sample(PanelMirror& panel);

 private:
  struct Last {
    bool generator = false;
    bool clip = false;
    std::string file;
    int phase = -1;
  };
  std::map<std::uint32_t, Last> last_;
};

}  // namespace Studio

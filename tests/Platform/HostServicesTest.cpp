#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Messaging.h"
#include "Platform/Modules.h"
#include "SmallWorld.h"

namespace {

TEST(Messaging, ListenersOfASenderReceiveItsMessagesInRegistrationOrder) {
  test::SmallWorld w;
  std::vector<std::string> got;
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
  EXPECT_EQ(got, (std::vector<std::string>{"a:SFSE:2:x", "b:SFSE:2:x", "a:SFSE:0:-", "b:SFSE:0:-"}));

  Host::SetListenerRegistrationRefused(true);
  EXPECT_FALSE(Host::RegisterListener("SFSE", record("refused")));
  Host::SetListenerRegistrationRefused(false);
  got.clear();
  Host::DispatchMessage("SFSE", Host::kPostPostLoad);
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
  EXPECT_EQ(Host::GetModuleHandle("customcommandframework.dll"), nullptr);
  EXPECT_EQ(Host::GetModuleHandle("CustomCommandFramework"), nullptr);
  auto fn = Host::GetModuleExportAs<int (*)(int)>(module, "RegisterCommand");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(41), 42);
  EXPECT_EQ(Host::GetModuleExport(module, "OpenStudio"), nullptr);
  EXPECT_EQ(Host::GetModuleExport(nullptr, "RegisterCommand"), nullptr);
  EXPECT_TRUE(Host::UnloadModule("CustomCommandFramework.dll"));
  EXPECT_EQ(Host::GetModuleHandle("CustomCommandFramework.dll"), nullptr);
  EXPECT_FALSE(Host::UnloadModule("CustomCommandFramework.dll"));
}

}  // namespace

#include "platform/input_hooks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/sim/input_hooks_sim.h"

namespace corvane::platform::hooks {
namespace {

using namespace std::chrono_literals;

std::thread::id g_hook_thread;
LResult swallow_on_this_thread(int, WParam, LParam event) {
  g_hook_thread = std::this_thread::get_id();
  return reinterpret_cast<const KbdLlHookStruct*>(event)->vk_code == 0x41 ? 1 : 0;
}

TEST(SimInputHooks, HookProceduresRunOnTheInstallingThreadWhileItTakesMessages) {
  ManualClock clock;
  sim::SimInputHooks hooks(clock);
  // No hook: the event passes at once.
  EXPECT_TRUE(hooks.keyboard(kWmKeyDown, {}).get());

  std::promise<std::uint32_t> id;
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    ASSERT_TRUE(hooks.set_windows_hook(kWhKeyboardLl, &swallow_on_this_thread, hooks.module_handle()));
    id.set_value(hooks.current_thread_id());
    while (!stop) {
      if (hooks.msg_wait(250, kQsAllInput) == kWaitObject0) {
        Msg msg;
        while (hooks.peek_message(msg)) hooks.dispatch_message(msg);
      }
    }
  });
  const std::uint32_t owner_id = id.get_future().get();
  EXPECT_FALSE(hooks.keyboard(kWmKeyDown, KbdLlHookStruct{0x41}).get());
  EXPECT_EQ(g_hook_thread, owner.get_id());
  EXPECT_TRUE(hooks.keyboard(kWmKeyDown, KbdLlHookStruct{0x42}).get());
  EXPECT_TRUE(hooks.mouse(kWmLButtonDown, {}).get());  // no mouse hook
  // A thread message ends the wait without the clock moving.
  stop = true;
  ASSERT_TRUE(hooks.post_thread_message(owner_id, kWmNull));
  owner.join();
  EXPECT_FALSE(hooks.post_thread_message(owner_id + 1, kWmNull));
}

TEST(SimInputHooks, TheWaitTimesOutOnlyWhenTheClockMoves) {
  ManualClock clock;
  sim::SimInputHooks hooks(clock);
  std::atomic<std::uint32_t> result{1};
  std::thread waiter([&] { result = hooks.msg_wait(250, kQsAllInput); });
  while (hooks.waits() == 0) std::this_thread::yield();
  clock.advance(249ms);
  EXPECT_EQ(result.load(), 1u);
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(result.load(), kWaitTimeout);
}

TEST(SimInputHooks, EventsQueuedForARemovedHookPass) {
  ManualClock clock;
  sim::SimInputHooks hooks(clock);
  auto hook = hooks.set_windows_hook(kWhMouseLl, &swallow_on_this_thread, hooks.module_handle());
  ASSERT_TRUE(hook);
  auto fate = hooks.mouse(kWmLButtonDown, {});  // nobody takes this thread's messages yet
  EXPECT_EQ(fate.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(hooks.unhook(*hook));
  EXPECT_TRUE(fate.get());
  EXPECT_FALSE(hooks.unhook(*hook));
}

TEST(SimInputHooks, AThreadThatEndsTakesItsHooksAndItsIdWithIt) {
  ManualClock clock;
  sim::SimInputHooks hooks(clock);
  std::uint32_t id = 0;
  std::thread([&] {
    ASSERT_TRUE(hooks.set_windows_hook(kWhKeyboardLl, &swallow_on_this_thread, hooks.module_handle()));
    id = hooks.current_thread_id();
  }).join();
  EXPECT_EQ(hooks.installed(kWhKeyboardLl), 0);
  EXPECT_TRUE(hooks.keyboard(kWmKeyDown, KbdLlHookStruct{0x41}).get());
  EXPECT_FALSE(hooks.post_thread_message(id, kWmNull));
}

TEST(LinuxInputHooks, HooksCannotBeInstalledButThreadMessagesWork) {
  auto& hooks = input_hooks();
  auto hook = hooks.set_windows_hook(kWhKeyboardLl, &swallow_on_this_thread, hooks.module_handle());
  ASSERT_FALSE(hook);
  EXPECT_NE(hook.error().chain().find("SetWindowsHookExW"), std::string::npos);
  ASSERT_TRUE(hooks.post_thread_message(hooks.current_thread_id(), kWmNull));
  EXPECT_EQ(hooks.msg_wait(250, kQsAllInput), kWaitObject0);
  Msg msg;
  ASSERT_TRUE(hooks.peek_message(msg));
  EXPECT_EQ(msg.message, kWmNull);
  EXPECT_FALSE(hooks.peek_message(msg));
}

}  // namespace
}  // namespace corvane::platform::hooks

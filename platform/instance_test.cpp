#include "platform/instance.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

#include "platform/user_registry.h"

namespace corvane::platform {
namespace {

TEST(SingleInstance, OneHolderAndSignalsReachIt) {
  const corvane::testing::ScratchDir folder("corvane-instance");
  auto first = SingleInstance::acquire(folder.path());
  ASSERT_TRUE(first && *first);
  auto second = SingleInstance::acquire(folder.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  // Nobody listens yet.
  EXPECT_FALSE(send_instance_signal(folder.path(), InstanceSignal::Activate));

  std::atomic<int> activations{0}, quits{0};
  ASSERT_TRUE((*first)->listen([&](InstanceSignal s) { ++(s == InstanceSignal::Activate ? activations : quits); }));
  ASSERT_TRUE(send_instance_signal(folder.path(), InstanceSignal::Activate));
  ASSERT_TRUE(send_instance_signal(folder.path(), InstanceSignal::Quit));
  for (int i = 0; i < 5000 && (activations < 1 || quits < 1); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(activations.load(), 1);
  EXPECT_EQ(quits.load(), 1);

  first->reset();
  auto again = SingleInstance::acquire(folder.path());
  ASSERT_TRUE(again && *again);
}

TEST(SingleInstance, AProcessIsReachedThroughTheSocketItListensOn) {
  const corvane::testing::ScratchDir folder("corvane-instance");
  // Nothing to reach before it listens.
  EXPECT_FALSE(send_instance_signal_to_process(::getpid(), InstanceSignal::Quit));
  auto held = SingleInstance::acquire(folder.path());
  ASSERT_TRUE(held && *held);
  std::atomic<int> quits{0};
  ASSERT_TRUE((*held)->listen([&](InstanceSignal s) { quits += s == InstanceSignal::Quit ? 1 : 0; }));
  ASSERT_TRUE(send_instance_signal_to_process(::getpid(), InstanceSignal::Quit));
  for (int i = 0; i < 5000 && quits < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(quits.load(), 1);
}

TEST(SingleInstance, TheRuntimeFolderIsPrivate) {
  const corvane::testing::ScratchDir folder("corvane-instance");
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
  auto made = instance_folder();
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, folder.path() / "corvane");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(made->c_str(), 0777);
  EXPECT_FALSE(instance_folder());
  if (old) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(UserRegistry, StringsAndMissingValues) {
  const corvane::testing::ScratchDir folder("corvane-instance");
  testing::ScopedRegistry scope(folder.path());
  auto& reg = registry(RegistryRoot::CurrentUser);
  auto missing = reg.query_value(u"Software\\Vantorel", u"UserInstall");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(registry_not_found(missing.error()));
  ASSERT_TRUE(reg.create_key(u"Software\\Vantorel"));
  ASSERT_TRUE(reg.set_value(u"Software\\Vantorel", u"UserInstall", registry_string(u"/opt/ç/corvane")));
  auto value = reg.query_value(u"Software\\Vantorel", u"UserInstall");
  ASSERT_TRUE(value);
  EXPECT_EQ(*registry_string_of(*value), u"/opt/ç/corvane");
  // The machine's store is another one.
  EXPECT_FALSE(registry(RegistryRoot::LocalMachine).query_value(u"Software\\Vantorel", u"UserInstall"));
}

}  // namespace
}  // namespace corvane::platform

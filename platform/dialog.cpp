/*
 * Answers message boxes without a user: a call goes to the installed test hook, or else to the
 * log. hook_mutex guards which hook is installed, while each State's own mutex guards its list of
 * boxes.
 */
#include "platform/dialog.h"

#include <memory>
#include <mutex>

#include "base/log.h"

namespace corvane::platform {

struct testing::ScopedMessageBoxes::State {
  std::mutex mutex;
  BoxAnswer answer = BoxAnswer::No;
  std::vector<MessageBox> shown;
};

namespace {

std::mutex hook_mutex;
std::shared_ptr<testing::ScopedMessageBoxes::State> hook;

}  // namespace

BoxAnswer show_message_box(const MessageBox& box) {
  std::shared_ptr<testing::ScopedMessageBoxes::State> h;
  {
    std::lock_guard lock(hook_mutex);
    // The copied shared_ptr keeps the State alive even if the ScopedMessageBoxes is destroyed
    // before the box is recorded, and hook_mutex needn't be held meanwhile.
    h = hook;
  }
  if (h) {
    std::lock_guard lock(h->mutex);
    h->shown.push_back(box);
    return box.buttons == BoxButtons::Ok ? BoxAnswer::Ok : h->answer;
  }
  log::get("corvane_lib::dialog")->info("{}\n{}", box.caption, box.text);
  return box.buttons == BoxButtons::Ok ? BoxAnswer::Ok : BoxAnswer::No;
}

namespace testing {

ScopedMessageBoxes::ScopedMessageBoxes(BoxAnswer answer) : state_(std::make_shared<State>()) {
  state_->answer = answer;
  std::lock_guard lock(hook_mutex);
  hook = state_;
}
ScopedMessageBoxes::~ScopedMessageBoxes() {
  std::lock_guard lock(hook_mutex);
  hook.reset();
}
std::vector<MessageBox> ScopedMessageBoxes::shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->shown;
}

}  // namespace testing
}  // namespace corvane::platform

// The message box (MessageBoxW): on Linux a logged text. A test hook sees
// every box and answers the ones that ask a question.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::platform {

enum class BoxButtons : std::uint8_t { Ok, YesNo };
enum class BoxAnswer : std::uint8_t { Ok, Yes, No };

struct MessageBox {
  std::string caption;
  std::string text;
  BoxButtons buttons = BoxButtons::Ok;
};

// Shows the box without an owner window and waits for the answer. Without a
// hook the text is logged at info (target "corvane_lib::dialog") and a
// question is answered No.
BoxAnswer show_message_box(const MessageBox& box);

namespace testing {
// Sees every box while it lives and answers questions with `answer`.
class ScopedMessageBoxes {
 public:
  explicit ScopedMessageBoxes(BoxAnswer answer = BoxAnswer::No);
  ~ScopedMessageBoxes();
  ScopedMessageBoxes(const ScopedMessageBoxes&) = delete;
  ScopedMessageBoxes& operator=(const ScopedMessageBoxes&) = delete;
  std::vector<MessageBox> shown() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
}  // namespace testing

}  // namespace corvane::platform

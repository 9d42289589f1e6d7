/*
 * Both walks follow cause() from the outermost error inwards: code() stops at the first non-zero
 * code, chain() joins the non-empty messages.
 */
#include "base/error.h"

namespace corvane {

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_) return e->code_;
  }
  return {};
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    if (e->message_.empty()) continue;
    if (!out.empty()) out += ": ";
    out += e->message_;
  }
  return out;
}

}  // namespace corvane

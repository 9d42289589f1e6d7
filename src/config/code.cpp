/*
 * Stores the control code with its sealed secret in the config file and reads the pair back from
 * the loaded settings. Saving goes through one update callback. Reading opens the secret, checks
 * both values and gives none if either fails, so a caller never gets half a record.
 */
#include "src/config/code.h"

#include <limits>

#include "base/log.h"
#include "src/config/protected.h"
#include "src/config/settings.h"
#include "src/config/store.h"

namespace corvane::config {

Result<void> save_control_code(const std::optional<SavedControlCode>& record) {
  return update_config_file([&](TomlDocument& doc) -> Result<void> {
    if (auto t = prepare_config_table(doc, "code", "\n"); !t) return t;
    if (record) {
      // Sealed before either key is set, so a failure returns with the old pair still in the
      // document.
      auto secret = protect_config_value(ProtectedPurpose::ControlCodeSecret, record->secret);
      if (!secret) return fail(secret.error());
      doc.table_set("code", "code", TomlValue::integer(record->code));
      doc.table_set("code", "secret", TomlValue::string(*secret));
    } else {
      doc.table_remove("code", "code");
      doc.table_remove("code", "secret");
    }
    return {};
  });
}

std::optional<SavedControlCode> read_saved_control_code() {
  const auto config = current_config();
  if (!config->code) return std::nullopt;
  auto log = log::get("corvane_lib::config");
  auto secret = unprotect_config_value(config->code->secret, ProtectedPurpose::ControlCodeSecret);
  // The copy below fills a 16-byte array with no check of its own; a wrong length shares the
  // warning for a failed opening.
  if (secret && secret->size() != 16) secret = fail("the secret has the wrong length");
  if (!secret) {
    log->warn("can't use the saved control code ({:#}), getting a new one", secret.error());
    return std::nullopt;
  }
  const std::int64_t number = config->code->code;
  // 4294967295 passes; 4294967296 would wrap to 0 in the cast.
  if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) {
    log->warn("invalid saved control code {}, getting a new one", number);
    return std::nullopt;
  }
  SavedControlCode out;
  out.code = static_cast<std::uint32_t>(number);
  std::copy(secret->begin(), secret->end(), out.secret.begin());
  return out;
}

}  // namespace corvane::config

/*
 * Translates a key name into the two ways of pressing that key, from one table fixed at compile
 * time. A lookup narrows the table by name length with a binary search, then walks the names of
 * that length until one matches. The list of names is derived from the same table, so the two
 * can't drift apart. Nothing here changes at run time, so calls from several threads need no lock
 * and no set-up call has to come first.
 */
#include "src/host/input/keys.h"

#include <algorithm>
#include <array>

namespace corvane::host::input {

namespace {

// One row of the table. The array's size comes from kKeyTableSize in the header, so adding or
// removing a row means changing that constant too: one row too many doesn't compile, but one too
// few leaves a last row with an empty name, which breaks the order by length that the binary
// search depends on. A new row belongs among the names of its own length, not at the end.
struct Entry {
  // Views a string literal, which lives as long as the program, so copies of this view stay valid
  // wherever they are kept. Two names may carry equal keys, as OSLeft and MetaLeft do, so a key
  // can't be turned back into a single name.
  std::string_view name;
  // Numbers here mean something only together with their type and flag. Scan code 0x1C is Enter
  // without the extended flag and NumpadEnter with it, and 0x47 is Numpad7 or Home in the same
  // way. 0x13 is KeyR as a ScanCode but Pause as a VirtualKey. 0xE2 is AltLeft as a KeyboardUsage
  // but AudioVolumeMute as a ConsumerUsage. Code that reads a key must therefore check which
  // alternative the variant holds before it uses the number.
  KeyCode key;
};

// Sorted by name length, then name: a lookup finds the run of its length and
// compares bytes only there.
constexpr std::array<Entry, kKeyTableSize> kTable{{
    {"F1", {ScanCode{0x3B, false}, KeyboardUsage{0x3A}}},
    {"F2", {ScanCode{0x3C, false}, KeyboardUsage{0x3B}}},
    {"F3", {ScanCode{0x3D, false}, KeyboardUsage{0x3C}}},
    {"F4", {ScanCode{0x3E, false}, KeyboardUsage{0x3D}}},
    {"F5", {ScanCode{0x3F, false}, KeyboardUsage{0x3E}}},
    {"F6", {ScanCode{0x40, false}, KeyboardUsage{0x3F}}},
    {"F7", {ScanCode{0x41, false}, KeyboardUsage{0x40}}},
    {"F8", {ScanCode{0x42, false}, KeyboardUsage{0x41}}},
    {"F9", {ScanCode{0x43, false}, KeyboardUsage{0x42}}},
    {"End", {ScanCode{0x4F, true}, KeyboardUsage{0x4D}}},
    {"F10", {ScanCode{0x44, false}, KeyboardUsage{0x43}}},
    {"F11", {ScanCode{0x57, false}, KeyboardUsage{0x44}}},
    {"F12", {ScanCode{0x58, false}, KeyboardUsage{0x45}}},
    {"F13", {ScanCode{0x64, false}, KeyboardUsage{0x68}}},
    {"F14", {ScanCode{0x65, false}, KeyboardUsage{0x69}}},
    {"F15", {ScanCode{0x66, false}, KeyboardUsage{0x6A}}},
    {"F16", {ScanCode{0x67, false}, KeyboardUsage{0x6B}}},
    {"F17", {ScanCode{0x68, false}, KeyboardUsage{0x6C}}},
    {"F18", {ScanCode{0x69, false}, KeyboardUsage{0x6D}}},
    {"F19", {ScanCode{0x6A, false}, KeyboardUsage{0x6E}}},
    {"F20", {ScanCode{0x6B, false}, KeyboardUsage{0x6F}}},
    {"F21", {ScanCode{0x6C, false}, KeyboardUsage{0x70}}},
    {"F22", {ScanCode{0x6D, false}, KeyboardUsage{0x71}}},
    {"F23", {ScanCode{0x6E, false}, KeyboardUsage{0x72}}},
    {"F24", {ScanCode{0x76, false}, KeyboardUsage{0x73}}},
    {"Tab", {ScanCode{0x0F, false}, KeyboardUsage{0x2B}}},
    {"Home", {ScanCode{0x47, true}, KeyboardUsage{0x4A}}},
    {"KeyA", {ScanCode{0x1E, false}, KeyboardUsage{0x04}}},
    {"KeyB", {ScanCode{0x30, false}, KeyboardUsage{0x05}}},
    {"KeyC", {ScanCode{0x2E, false}, KeyboardUsage{0x06}}},
    {"KeyD", {ScanCode{0x20, false}, KeyboardUsage{0x07}}},
    {"KeyE", {ScanCode{0x12, false}, KeyboardUsage{0x08}}},
    {"KeyF", {ScanCode{0x21, false}, KeyboardUsage{0x09}}},
    {"KeyG", {ScanCode{0x22, false}, KeyboardUsage{0x0A}}},
    {"KeyH", {ScanCode{0x23, false}, KeyboardUsage{0x0B}}},
    {"KeyI", {ScanCode{0x17, false}, KeyboardUsage{0x0C}}},
    {"KeyJ", {ScanCode{0x24, false}, KeyboardUsage{0x0D}}},
    {"KeyK", {ScanCode{0x25, false}, KeyboardUsage{0x0E}}},
    {"KeyL", {ScanCode{0x26, false}, KeyboardUsage{0x0F}}},
    {"KeyM", {ScanCode{0x32, false}, KeyboardUsage{0x10}}},
    {"KeyN", {ScanCode{0x31, false}, KeyboardUsage{0x11}}},
    {"KeyO", {ScanCode{0x18, false}, KeyboardUsage{0x12}}},
    {"KeyP", {ScanCode{0x19, false}, KeyboardUsage{0x13}}},
    {"KeyQ", {ScanCode{0x10, false}, KeyboardUsage{0x14}}},
    {"KeyR", {ScanCode{0x13, false}, KeyboardUsage{0x15}}},
    {"KeyS", {ScanCode{0x1F, false}, KeyboardUsage{0x16}}},
    {"KeyT", {ScanCode{0x14, false}, KeyboardUsage{0x17}}},
    {"KeyU", {ScanCode{0x16, false}, KeyboardUsage{0x18}}},
    {"KeyV", {ScanCode{0x2F, false}, KeyboardUsage{0x19}}},
    {"KeyW", {ScanCode{0x11, false}, KeyboardUsage{0x1A}}},
    {"KeyX", {ScanCode{0x2D, false}, KeyboardUsage{0x1B}}},
    {"KeyY", {ScanCode{0x15, false}, KeyboardUsage{0x1C}}},
    {"KeyZ", {ScanCode{0x2C, false}, KeyboardUsage{0x1D}}},
    {"Comma", {ScanCode{0x33, false}, KeyboardUsage{0x36}}},
    {"Enter", {ScanCode{0x1C, false}, KeyboardUsage{0x28}}},
    {"Equal", {ScanCode{0x0D, false}, KeyboardUsage{0x2E}}},
    {"Lang1", {ScanCode{0xF2, false}, KeyboardUsage{0x90}}},
    {"Lang2", {ScanCode{0xF1, false}, KeyboardUsage{0x91}}},
    {"Minus", {ScanCode{0x0C, false}, KeyboardUsage{0x2D}}},
    {"Pause", {VirtualKey{0x13}, KeyboardUsage{0x48}}},
    {"Power", {ScanCode{0x5E, true}, NoUsage{}}},
    {"Quote", {ScanCode{0x28, false}, KeyboardUsage{0x34}}},
    {"Slash", {ScanCode{0x35, false}, KeyboardUsage{0x38}}},
    {"Sleep", {ScanCode{0x5F, true}, NoUsage{}}},
    {"Space", {ScanCode{0x39, false}, KeyboardUsage{0x2C}}},
    {"Delete", {ScanCode{0x53, true}, KeyboardUsage{0x4C}}},
    {"Digit0", {ScanCode{0x0B, false}, KeyboardUsage{0x27}}},
    {"Digit1", {ScanCode{0x02, false}, KeyboardUsage{0x1E}}},
    {"Digit2", {ScanCode{0x03, false}, KeyboardUsage{0x1F}}},
    {"Digit3", {ScanCode{0x04, false}, KeyboardUsage{0x20}}},
    {"Digit4", {ScanCode{0x05, false}, KeyboardUsage{0x21}}},
    {"Digit5", {ScanCode{0x06, false}, KeyboardUsage{0x22}}},
    {"Digit6", {ScanCode{0x07, false}, KeyboardUsage{0x23}}},
    {"Digit7", {ScanCode{0x08, false}, KeyboardUsage{0x24}}},
    {"Digit8", {ScanCode{0x09, false}, KeyboardUsage{0x25}}},
    {"Digit9", {ScanCode{0x0A, false}, KeyboardUsage{0x26}}},
    {"Escape", {ScanCode{0x01, false}, KeyboardUsage{0x29}}},
    {"Insert", {ScanCode{0x52, true}, KeyboardUsage{0x49}}},
    {"IntlRo", {ScanCode{0x73, false}, KeyboardUsage{0x87}}},
    {"OSLeft", {ScanCode{0x5B, true}, KeyboardUsage{0xE3}}},
    {"PageUp", {ScanCode{0x49, true}, KeyboardUsage{0x4B}}},
    {"Period", {ScanCode{0x34, false}, KeyboardUsage{0x37}}},
    {"WakeUp", {ScanCode{0x63, true}, NoUsage{}}},
    {"AltLeft", {ScanCode{0x38, false}, KeyboardUsage{0xE2}}},
    {"ArrowUp", {ScanCode{0x48, true}, KeyboardUsage{0x52}}},
    {"Convert", {ScanCode{0x79, false}, KeyboardUsage{0x8A}}},
    {"IntlYen", {ScanCode{0x7D, false}, KeyboardUsage{0x89}}},
    {"NumLock", {ScanCode{0x45, true}, KeyboardUsage{0x53}}},
    {"Numpad0", {ScanCode{0x52, false}, KeyboardUsage{0x62}}},
    {"Numpad1", {ScanCode{0x4F, false}, KeyboardUsage{0x59}}},
    {"Numpad2", {ScanCode{0x50, false}, KeyboardUsage{0x5A}}},
    {"Numpad3", {ScanCode{0x51, false}, KeyboardUsage{0x5B}}},
    {"Numpad4", {ScanCode{0x4B, false}, KeyboardUsage{0x5C}}},
    {"Numpad5", {ScanCode{0x4C, false}, KeyboardUsage{0x5D}}},
    {"Numpad6", {ScanCode{0x4D, false}, KeyboardUsage{0x5E}}},
    {"Numpad7", {ScanCode{0x47, false}, KeyboardUsage{0x5F}}},
    {"Numpad8", {ScanCode{0x48, false}, KeyboardUsage{0x60}}},
    {"Numpad9", {ScanCode{0x49, false}, KeyboardUsage{0x61}}},
    {"OSRight", {ScanCode{0x5C, true}, KeyboardUsage{0xE7}}},
    {"AltRight", {ScanCode{0x38, true}, KeyboardUsage{0xE6}}},
    {"CapsLock", {ScanCode{0x3A, false}, KeyboardUsage{0x39}}},
    {"KanaMode", {ScanCode{0x70, false}, KeyboardUsage{0x88}}},
    {"MetaLeft", {ScanCode{0x5B, true}, KeyboardUsage{0xE3}}},
    {"PageDown", {ScanCode{0x51, true}, KeyboardUsage{0x4E}}},
    {"ArrowDown", {ScanCode{0x50, true}, KeyboardUsage{0x51}}},
    {"ArrowLeft", {ScanCode{0x4B, true}, KeyboardUsage{0x50}}},
    {"Backquote", {ScanCode{0x29, false}, KeyboardUsage{0x35}}},
    {"Backslash", {ScanCode{0x2B, false}, KeyboardUsage{0x31}}},
    {"Backspace", {ScanCode{0x0E, false}, KeyboardUsage{0x2A}}},
    {"MediaStop", {ScanCode{0x24, true}, ConsumerUsage{0x0B7}}},
    {"MetaRight", {ScanCode{0x5C, true}, KeyboardUsage{0xE7}}},
    {"NumpadAdd", {ScanCode{0x4E, false}, KeyboardUsage{0x57}}},
    {"Semicolon", {ScanCode{0x27, false}, KeyboardUsage{0x33}}},
    {"ShiftLeft", {ScanCode{0x2A, false}, KeyboardUsage{0xE1}}},
    {"ArrowRight", {ScanCode{0x4D, true}, KeyboardUsage{0x4F}}},
    {"LaunchApp1", {ScanCode{0x6B, true}, ConsumerUsage{0x194}}},
    {"LaunchApp2", {ScanCode{0x21, true}, ConsumerUsage{0x192}}},
    {"LaunchMail", {ScanCode{0x6C, true}, ConsumerUsage{0x18A}}},
    {"NonConvert", {ScanCode{0x7B, false}, KeyboardUsage{0x8B}}},
    {"ScrollLock", {ScanCode{0x46, false}, KeyboardUsage{0x47}}},
    {"ShiftRight", {ScanCode{0x36, false}, KeyboardUsage{0xE5}}},
    {"BracketLeft", {ScanCode{0x1A, false}, KeyboardUsage{0x2F}}},
    {"BrowserBack", {ScanCode{0x6A, true}, ConsumerUsage{0x224}}},
    {"BrowserHome", {ScanCode{0x32, true}, ConsumerUsage{0x223}}},
    {"BrowserStop", {ScanCode{0x68, true}, ConsumerUsage{0x226}}},
    {"ContextMenu", {ScanCode{0x5D, true}, KeyboardUsage{0x65}}},
    {"ControlLeft", {ScanCode{0x1D, false}, KeyboardUsage{0xE0}}},
    {"MediaSelect", {ScanCode{0x6D, true}, ConsumerUsage{0x183}}},
    {"NumpadComma", {ScanCode{0x7E, false}, KeyboardUsage{0x85}}},
    {"NumpadEnter", {ScanCode{0x1C, true}, KeyboardUsage{0x58}}},
    {"NumpadEqual", {ScanCode{0x59, false}, KeyboardUsage{0x67}}},
    {"PrintScreen", {ScanCode{0x37, true}, KeyboardUsage{0x46}}},
    {"BracketRight", {ScanCode{0x1B, false}, KeyboardUsage{0x30}}},
    {"ControlRight", {ScanCode{0x1D, true}, KeyboardUsage{0xE4}}},
    {"NumpadDivide", {ScanCode{0x35, true}, KeyboardUsage{0x54}}},
    {"AudioVolumeUp", {ScanCode{0x30, true}, ConsumerUsage{0x0E9}}},
    {"BrowserSearch", {ScanCode{0x65, true}, ConsumerUsage{0x221}}},
    {"IntlBackslash", {ScanCode{0x56, false}, KeyboardUsage{0x64}}},
    {"NumpadDecimal", {ScanCode{0x53, false}, KeyboardUsage{0x63}}},
    {"BrowserForward", {ScanCode{0x69, true}, ConsumerUsage{0x225}}},
    {"BrowserRefresh", {ScanCode{0x67, true}, ConsumerUsage{0x227}}},
    {"MediaPlayPause", {ScanCode{0x22, true}, ConsumerUsage{0x0CD}}},
    {"MediaTrackNext", {ScanCode{0x19, true}, ConsumerUsage{0x0B5}}},
    {"NumpadMultiply", {ScanCode{0x37, false}, KeyboardUsage{0x55}}},
    {"NumpadSubtract", {ScanCode{0x4A, false}, KeyboardUsage{0x56}}},
    {"AudioVolumeDown", {ScanCode{0x2E, true}, ConsumerUsage{0x0EA}}},
    {"AudioVolumeMute", {ScanCode{0x20, true}, ConsumerUsage{0x0E2}}},
    {"BrowserFavorites", {ScanCode{0x66, true}, ConsumerUsage{0x22A}}},
    {"MediaTrackPrevious", {ScanCode{0x10, true}, ConsumerUsage{0x0B6}}},
}};

// The names are copied out of the rows because a span needs them side by side in memory, while in
// the table a key sits between one name and the next. The lambda runs at compile time, so the
// array is ready before any code can ask for it. The order is that of the table: F1 comes first,
// MediaTrackPrevious last.
constexpr std::array<std::string_view, kKeyTableSize> kNames = [] {
  std::array<std::string_view, kKeyTableSize> names{};
  for (std::size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].name;
  return names;
}();

}  // namespace

// Returns a copy of the key, so the caller holds nothing that points into the table. The text may
// be of any length or content: it is measured and compared, not parsed, and needs no terminating
// zero.
std::optional<KeyCode> lookup_key_code(std::string_view code) {
  // Finds the first row whose name is at least as long as the text. For KeyA, of length 4, the 26
  // rows from F1 to Tab are shorter, so the search lands on index 26, Home. This needs the lengths
  // to rise through the table; a row out of place could make the search start past the names it
  // should find. The order inside one length doesn't matter here, since the walk below tries the
  // names one by one.
  auto first = std::lower_bound(kTable.begin(), kTable.end(), code.size(),
                                [](const Entry& e, std::size_t n) { return e.name.size() < n; });
  // The end check must come before the name is read: a text of 19 characters or more is longer
  // than the longest name, and the search then returns the end. A length that no name has stops at
  // once: 17 lands on MediaTrackPrevious with its 18 characters. KeyA is found on the second step,
  // after Home, while keya goes through the 27 names of length 4 and stops at Comma.
  for (auto it = first; it != kTable.end() && it->name.size() == code.size(); ++it)
    if (it->name == code) return it->key;
  // Reached for an empty text too: the search gives F1, whose length 2 isn't 0, so the loop body
  // doesn't run.
  return std::nullopt;
}

// The span refers to a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> key_code_names() { return kNames; }

}  // namespace corvane::host::input

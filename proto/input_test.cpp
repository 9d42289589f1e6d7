/*
 * Pins the wire form of input events byte by byte and checks how decoding treats newer, damaged or
 * out-of-range input. Single events go through decode_ok and decode_err, whole lists through
 * decode_list, with the bytes written as spaced hex. Two outcomes are told apart: an unknown event
 * number in a list or an extra trailing field is passed over, while a wrong shape, type or range
 * fails the decode. The last tests cover names, pixels and the small inline helpers without any
 * CBOR.
 */
#include "proto/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "proto/msg_test_helpers.h"

namespace corvane::proto {
namespace {

using namespace test;
using cbor::ErrorKind;
namespace ie = input_event;

B encode_event(const InputEvent& e) {
  B out;
  cbor::Writer w(out);
  encode_input_event(w, e);
  return out;
}

cbor::DecodeResult<std::vector<InputEvent>> decode_list(const B& bytes) {
  cbor::Reader r(bytes);
  return decode_input_events(r);
}

struct WireCase {
  InputEvent event;
  const char* bytes;
};

TEST(InputEvent, EncodesToItsWireBytesAndBack) {
  // Each entry is [variant number, fields]. CBOR stores a negative n as -1 - n, so -120 becomes 38
  // 77 (119) and -32768 becomes 39 7FFF. The pad word 0x9001 combines kY, kA and kDpadUp.
  // MouseMove has two fields for stream 0 and three for stream 2.
  const WireCase cases[] = {
      {ie::MouseMove{0.5f, 0.5f, 0}, "82 00 82 FA 3F000000 FA 3F000000"},
      {ie::MouseMove{0.5f, 0.25f, 2}, "82 00 83 FA 3F000000 FA 3E800000 02"},
      {ie::MouseDelta{-1, 300}, "82 01 82 20 19 012C"},
      {ie::MouseButton{MouseButton::Right, true}, "82 02 82 01 F5"},
      {ie::MouseButton{MouseButton{7}, false}, "82 02 82 07 F4"},
      {ie::Wheel{0, -120}, "82 03 82 00 38 77"},
      {ie::Key{"KeyA", true}, "82 04 82 64 4B657941 F5"},
      {ie::Text{"hé"}, "82 05 81 63 68 C3A9"},
      {ie::ReleaseAll{}, "82 06 80"},
      {ie::Touch{3, TouchPhase::Move, 1.0f, 0.0f}, "82 07 84 03 01 FA 3F800000 FA 00000000"},
      {ie::System{SystemAction::LockScreen}, "82 08 81 06"},
      {ie::Gamepad{1, 0x9001, 0, 255, -32768, 32767, 0, -1},
       "82 09 88 01 19 9001 00 18 FF 39 7FFF 19 7FFF 00 20"},
      {ie::GamepadRemoved{3}, "82 0A 81 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(encode_event(c.event), hex(c.bytes));
    EXPECT_EQ(decode_ok<InputEvent>(hex(c.bytes)), c.event);
  }
}

TEST(InputEvent, MouseMoveStreamIsLeftOutAtZeroAndRefusesNull) {
  EXPECT_EQ(std::get<ie::MouseMove>(decode_ok<InputEvent>(hex("82 00 82 FA 3F000000 FA 3E800000"))).stream, 0);
  // Leaving the stream out means 0, but an explicit null (F6) does not count as leaving it out.
  auto e = decode_err<InputEvent>(hex("82 00 83 FA 3F000000 FA 3E800000 F6"));
  EXPECT_EQ(e.kind(), ErrorKind::TypeMismatch);
}

TEST(InputEvent, FloatsMustBeSinglePrecision) {
  // This input and the half-precision one below both encode exactly 0.5, so they are refused for
  // their width, not for lost precision.
  auto dbl = decode_err<InputEvent>(hex("82 00 82 FB 3FE0000000000000 FA 3F000000"));
  EXPECT_EQ(dbl.kind(), ErrorKind::TypeMismatch);
  auto half = decode_err<InputEvent>(hex("82 00 82 F9 3800 FA 3F000000"));
  EXPECT_EQ(half.kind(), ErrorKind::TypeMismatch);
}

TEST(InputEvent, ListPassesOverEventsOfANewerKind) {
  // The capture must exist before the decode, or the debug line counted below would be missed.
  log::Capture capture;
  // [ReleaseAll, [11, [1, 2]], Key("KeyA", false)]
  auto list = decode_list(hex("83 82 06 80 82 0B 82 01 02 82 04 82 64 4B657941 F4"));
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], InputEvent{ie::ReleaseAll{}});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((*list)[1], InputEvent{(ie::Key{"KeyA", false})});
  EXPECT_EQ(capture.count("corvane_proto::cbor", log::Level::debug,
                          "skipping an item from a newer version variant=11"),
            1u);
  // A negative number is unknown too.
  auto neg = decode_list(hex("82 82 20 80 82 06 80"));
  ASSERT_TRUE(neg);
  // The item [-1, []] is dropped and the ReleaseAll behind it stays, so skipping has to consume
  // the whole unknown item.
  EXPECT_EQ(neg->size(), 1u);
}

TEST(InputEvent, ListFaultsFailTheWholeList) {
  EXPECT_EQ(decode_list(hex("82 82 06 80 F6")).error().kind(), ErrorKind::TypeMismatch);
  // An item that isn't a pair is a fault, not a newer kind: it has one element here and three in
  // the next check.
  EXPECT_EQ(decode_list(hex("81 81 06")).error().to_string(), "expected enum (2-element array)");
  EXPECT_EQ(decode_list(hex("81 83 06 80 00")).error().to_string(), "expected enum (2-element array)");
  // pad 256 doesn't fit 8 bits; Wheel::dy 40000 doesn't fit 16.
  EXPECT_EQ(decode_list(hex("81 82 0A 81 19 0100")).error().kind(), ErrorKind::OutOfRange);
  EXPECT_EQ(decode_list(hex("81 82 03 82 00 19 9C40")).error().kind(), ErrorKind::OutOfRange);
  // A negative number where an unsigned one belongs.
  EXPECT_EQ(decode_list(hex("81 82 0A 81 20")).error().kind(), ErrorKind::TypeMismatch);
  // The list ends early.
  EXPECT_EQ(decode_list(hex("82 82 06 80")).error().kind(), ErrorKind::EndOfInput);
  // 9F opens a list of unstated length, and the input stops before the FF that must close it.
  EXPECT_EQ(decode_list(hex("9F 82 06 80")).error().kind(), ErrorKind::EndOfInput);
}

TEST(InputEvent, ReleaseAllSkipsWhateverItsFieldsHold) {
  // ReleaseAll declares no fields(), so its second element is skipped in either form: an array of
  // three here, the bare number 5 below.
  EXPECT_EQ(decode_ok<InputEvent>(hex("82 06 83 01 02 03")), InputEvent{ie::ReleaseAll{}});
  EXPECT_EQ(decode_ok<InputEvent>(hex("82 06 05")), InputEvent{ie::ReleaseAll{}});
}

TEST(InputEvent, ExtraElementsAreSkippedAndMissingOnesNamed) {
  // A ninth Gamepad element from a newer controller.
  auto pad = decode_ok<InputEvent>(hex("82 09 89 00 00 00 00 00 00 00 01 A1 01 02"));
  // The extra element is the map {1: 2}; the eighth value, 1, must still land in right_y.
  EXPECT_EQ(std::get<ie::Gamepad>(pad).right_y, 1);
  // Seven elements fill every field but the eighth, so the error names that one.
  EXPECT_EQ(decode_err<InputEvent>(hex("82 09 87 00 00 00 00 00 00 00")).message(),
            "InputEvent::Gamepad::right_y");
  struct Missing {
    const char* bytes;
    const char* context;
  };
  // The context names the first field, in declared order, that has no element. For Key, 81 60
  // supplies an empty code, so down is the one reported.
  const Missing missing[] = {
      {"82 00 80", "InputEvent::MouseMove::x"},
      {"82 00 81 FA 00000000", "InputEvent::MouseMove::y"},
      {"82 01 81 01", "InputEvent::MouseDelta::dy"},
      {"82 02 80", "InputEvent::MouseButton::button"},
      {"82 02 81 00", "InputEvent::MouseButton::down"},
      {"82 03 80", "InputEvent::Wheel::dx"},
      {"82 04 81 60", "InputEvent::Key::down"},
      {"82 05 80", "InputEvent::Text::text"},
      {"82 07 82 00 00", "InputEvent::Touch::x"},
      {"82 08 80", "InputEvent::System::action"},
      {"82 09 80", "InputEvent::Gamepad::pad"},
      {"82 0A 80", "InputEvent::GamepadRemoved::pad"},
  };
  for (const auto& m : missing) {
    auto e = decode_err<InputEvent>(hex(m.bytes));
    EXPECT_EQ(e.kind(), ErrorKind::MissingValue) << m.bytes;
    EXPECT_EQ(e.message(), m.context);
  }
}

TEST(InputEvent, IndefiniteArraysDecodeLikeDefiniteOnes) {
  // The list and the MouseMove field array are both open-ended, each closed by its own FF, while
  // the pairs that hold the events keep a definite length.
  auto list = decode_list(hex("9F 82 00 9F FA 3F000000 FA 3E800000 02 FF 82 06 80 FF"));
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], InputEvent{(ie::MouseMove{0.5f, 0.25f, 2})});
}

TEST(InputEvent, OtherValuesOfKindsAreKept) {
  auto touch = std::get<ie::Touch>(decode_ok<InputEvent>(hex("82 07 84 00 09 FA 00000000 FA 00000000")));
  // 9 lies past the four named phases; the number survives decoding although it has no name.
  EXPECT_EQ(touch.phase, TouchPhase{9});
  EXPECT_EQ(touch_phase_name(touch.phase), std::nullopt);
  auto action = std::get<ie::System>(decode_ok<InputEvent>(hex("82 08 81 18 2A"))).action;
  EXPECT_EQ(action, SystemAction{42});
  // 42 goes out as 18 2A again, so passing an event on doesn't alter an action without a name.
  EXPECT_EQ(encode_event(ie::System{action}), hex("82 08 81 18 2A"));
}

TEST(InputEvent, NamesOfValues) {
  EXPECT_EQ(system_action_from_name("lockScreen"), SystemAction::LockScreen);
  EXPECT_EQ(system_action_from_name("LockScreen"), std::nullopt);
  EXPECT_EQ(system_action_from_name("lock_screen"), std::nullopt);
  EXPECT_EQ(system_action_from_name(""), std::nullopt);
  EXPECT_EQ(system_action_from_name(" back"), std::nullopt);
  EXPECT_EQ(system_action_name(SystemAction::QuickSettings), "quickSettings");
  EXPECT_EQ(system_action_name(SystemAction::VolumeDown), "volumeDown");
  // 10 is the first number past the ten-entry name table.
  EXPECT_EQ(system_action_name(SystemAction{10}), std::nullopt);
  EXPECT_EQ(mouse_button_name(MouseButton::Forward), "forward");
  EXPECT_EQ(mouse_button_from_name("middle"), MouseButton::Middle);
  EXPECT_EQ(touch_phase_from_name("cancel"), TouchPhase::Cancel);
}

TEST(InputEvent, FractionsBecomePixelsWithoutOverflow) {
  EXPECT_EQ(fraction_to_pixel(0.5f, 0, 1921), 960);
  // With a negative origin the last pixel is -1920 + 1919 = -1.
  EXPECT_EQ(fraction_to_pixel(1.0f, -1920, 1920), -1);
  EXPECT_EQ(fraction_to_pixel(2.0f, 100, 11), 110);
  EXPECT_EQ(fraction_to_pixel(-3.0f, 100, 11), 100);
  EXPECT_EQ(fraction_to_pixel(std::numeric_limits<float>::quiet_NaN(), 7, 100), 7);
  EXPECT_EQ(fraction_to_pixel(std::numeric_limits<float>::infinity(), 0, 100), 99);
  // The sum 2147483000 + 3999999999 = 6147482999 exceeds the 32-bit range and saturates at its
  // maximum.
  EXPECT_EQ(fraction_to_pixel(1.0f, 2147483000, 4000000000u), 2147483647);
  EXPECT_EQ(fraction_to_pixel(0.5f, 3, 0), 3);
  // Two shown streams have indexes 0 and 1, so 2 falls back to 0.
  EXPECT_EQ(resolve_stream_index(2, 2), 0u);
  EXPECT_EQ(resolve_stream_index(1, 2), 1u);
  EXPECT_EQ(host_gamepad_buttons(0xffff), 0xf7ff);
}

}  // namespace
}  // namespace corvane::proto

#include "dock/usb/descriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::dock {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kDevice{18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0x09, 0x12, 0x02, 0x00, 0x00, 0x01, 1, 2, 0, 1};

// A configuration from descriptors after its 9-byte header; wTotalLength and
// bNumInterfaces are filled in unless given.
Bytes config(Bytes body, int interfaces, int total = -1) {
  Bytes c{9, 2, 0, 0, static_cast<std::uint8_t>(interfaces), 1, 0, 0x80, 50};
  c.insert(c.end(), body.begin(), body.end());
  const int t = total < 0 ? static_cast<int>(c.size()) : total;
  c[2] = static_cast<std::uint8_t>(t);
  c[3] = static_cast<std::uint8_t>(t >> 8);
  return c;
}
Bytes interface(std::uint8_t number, std::uint8_t alternate) { return {9, 4, number, alternate, 1, 3, 0, 0, 0}; }
Bytes endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t size, std::uint8_t interval) {
  return {7, 5, address, attributes, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), interval};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Invalid {
  std::string name;
  Bytes device;
  Bytes configuration;
  std::string reason;
};

class DescriptorInvalid : public ::testing::TestWithParam<Invalid> {};

TEST_P(DescriptorInvalid, FailsWithItsReason) {
  const auto& c = GetParam();
  auto d = UsbDescriptors::create(c.device, c.configuration, UsbSpeed::Full);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), c.reason);
}

Bytes device_with(std::size_t at, std::uint8_t v) {
  Bytes d = kDevice;
  d[at] = v;
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorInvalid,
    ::testing::Values(
        Invalid{"DeviceLength", device_with(0, 17), config(interface(0, 0), 1), "device descriptor header"},
        Invalid{"DeviceType", device_with(1, 2), config(interface(0, 0), 1), "device descriptor header"},
        Invalid{"TwoConfigurations", device_with(17, 2), config(interface(0, 0), 1),
                "exactly one configuration is supported"},
        Invalid{"ShortConfiguration", kDevice, Bytes{9, 2, 8, 0, 0, 1, 0, 0}, "configuration descriptor header"},
        Invalid{"TotalTooLarge", kDevice, config(interface(0, 0), 1, 19), "wTotalLength does not match the configuration length"},
        Invalid{"TotalTooSmall", kDevice, config(interface(0, 0), 1, 17), "wTotalLength does not match the configuration length"},
        // The last descriptor says 7 bytes but only 6 remain.
        Invalid{"RunsPast", kDevice, config(cat({interface(0, 0), Bytes{7, 5, 0x81, 3, 8, 0}}), 1),
                "descriptor length runs past the configuration"},
        Invalid{"LengthZero", kDevice, config(cat({interface(0, 0), Bytes{0, 36}}), 1),
                "descriptor length runs past the configuration"},
        Invalid{"LengthOne", kDevice, config(cat({Bytes{1, 36}, interface(0, 0)}), 1),
                "descriptor length runs past the configuration"},
        Invalid{"EndpointFirst", kDevice, config(cat({endpoint(0x81, 3, 8, 1), interface(0, 0)}), 1),
                "endpoint outside an interface"},
        Invalid{"EndpointZeroIn", kDevice, config(cat({interface(0, 0), endpoint(0x80, 3, 8, 1)}), 1),
                "endpoint 0 cannot be declared"},
        Invalid{"EndpointZeroOut", kDevice, config(cat({interface(0, 0), endpoint(0x00, 3, 8, 1)}), 1),
                "endpoint 0 cannot be declared"},
        Invalid{"InterfaceCount", kDevice, config(cat({interface(0, 0), interface(1, 0)}), 1),
                "bNumInterfaces does not match the interface descriptors"}),
    [](const auto& info) { return info.param.name; });

TEST(Descriptor, AlternateSettingsCountOnceAndLaterEndpointDeclarationsWin) {
  const Bytes c = config(cat({interface(0, 0), endpoint(0x81, 1, 0x1800 | 96, 1), interface(0, 1),
                              endpoint(0x81, 3, 32, 4)}),
                         1);
  auto d = UsbDescriptors::create(kDevice, c, UsbSpeed::Full);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->interfaces(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0, 0}, {0, 1}}));
  const EndpointInfo* e = d->endpoint(0x81);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->transfer_type, 3);
  EXPECT_EQ(e->max_packet_size, 32);
  EXPECT_EQ(e->interval, 4);
  EXPECT_EQ(d->endpoint(0x01), nullptr);  // OUT 1 is another slot
  EXPECT_TRUE(d->has_interface(0, 1));
  EXPECT_FALSE(d->has_interface(0, 2));
}

TEST(Descriptor, HighBandwidthBitsAreDropped) {
  auto d = UsbDescriptors::create(kDevice, config(cat({interface(0, 0), endpoint(0x82, 1, 0x1800 | 96, 1)}), 1),
                                  UsbSpeed::Full);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->endpoint(0x82)->max_packet_size, 96);
}

TEST(Descriptor, StringsAreUtf16CutAt126UnitsAndTheTableGrows) {
  auto d = UsbDescriptors::create(kDevice, config(interface(0, 0), 1), UsbSpeed::Full);
  ASSERT_TRUE(d);
  auto s = std::move(*d).with_string(1, "Ab").with_string(2, "😀").with_string(3, std::string(200, 'x'));
  EXPECT_EQ(Bytes(s.string(0)->begin(), s.string(0)->end()), Bytes(kLanguageIdDescriptor.begin(), kLanguageIdDescriptor.end()));
  EXPECT_EQ(Bytes(s.string(1)->begin(), s.string(1)->end()), (Bytes{6, 3, 'A', 0, 'b', 0}));
  EXPECT_EQ(Bytes(s.string(2)->begin(), s.string(2)->end()), (Bytes{6, 3, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(s.string(3)->size(), 254u);
  EXPECT_EQ((*s.string(3))[0], 254);
  EXPECT_FALSE(s.string(4));
  auto grown = std::move(s).with_string(5, "e");
  EXPECT_FALSE(grown.string(4));  // the entry between stays empty
  EXPECT_TRUE(grown.string(5));
}

TEST(Descriptor, ClassDescriptorIsSearchedInAlternateZeroOfItsInterface) {
  const Bytes hid{9, 0x21, 0x11, 0x01, 0, 1, 0x22, 10, 0};
  const Bytes c = config(cat({interface(0, 0), endpoint(0x81, 3, 8, 1), interface(1, 0), hid, interface(1, 1),
                              Bytes{4, 0x24, 1, 2}}),
                         2);
  auto d = UsbDescriptors::create(kDevice, c, UsbSpeed::Full);
  ASSERT_TRUE(d) << d.error();
  auto found = d->find_class_descriptor(1, 0x21);
  ASSERT_TRUE(found);
  EXPECT_EQ(Bytes(found->begin(), found->end()), hid);
  EXPECT_FALSE(d->find_class_descriptor(0, 0x21));  // interface 1 ends interface 0's search
  EXPECT_FALSE(d->find_class_descriptor(1, 0x24));  // only in alternate setting 1
}

TEST(Descriptor, OnlyHighSpeedHasAQualifier) {
  auto full = UsbDescriptors::create(kDevice, config(interface(0, 0), 1), UsbSpeed::Full);
  auto high = UsbDescriptors::create(kDevice, config(interface(0, 0), 1), UsbSpeed::High);
  EXPECT_FALSE(full->device_qualifier());
  const std::array<std::uint8_t, 10> expected{10, 6, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 1, 0};
  EXPECT_EQ(high->device_qualifier(), expected);
}

}  // namespace
}  // namespace corvane::dock

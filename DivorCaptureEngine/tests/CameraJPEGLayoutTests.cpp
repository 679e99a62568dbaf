// The marker reader on hand-made byte strings: each names the layout it reads
// and the verdict it gives, whatever a decoder would make of the pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "DivorCaptureEngine/CameraJPEGLayout.h"

// Beside the type, where the printer finds it.
void PrintTo(CameraJPEGLayout::Verdict verdict, std::ostream* out) {
    // The switch has no default, so a value outside the four named ones falls through to the
    // numeric form below and still shows up readably in a failure message.
    switch (verdict) {
        case CameraJPEGLayout::Verdict::webcamCoding: *out << "webcamCoding"; return;
        case CameraJPEGLayout::Verdict::noFrameHeader: *out << "noFrameHeader"; return;
        case CameraJPEGLayout::Verdict::corrupt: *out << "corrupt"; return;
        case CameraJPEGLayout::Verdict::otherCoding: *out << "otherCoding"; return;
    }
    *out << "Verdict(" << static_cast<int>(verdict) << ")";
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using V = CameraJPEGLayout::Verdict;

// Builds a byte string from parts in the order given. Parts may be raw bytes or the result of
// another helper, which is how malformed pieces are slipped between well-formed ones.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A segment whose length field counts itself and `payload`.
Bytes segment(std::uint8_t marker, const Bytes& payload) {
    // The two length bytes count themselves but not the marker before them, hence the 2. The
    // two-byte payload of the RestartInterval case gives a length of 4, written high byte first as
    // 00 04.
    const std::size_t length = payload.size() + 2;
    return join({{0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)}, payload});
}

// These two markers stand alone with no length field, so they are spelled out and do not go
// through segment().
const Bytes imageStart{0xFF, 0xD8};
const Bytes imageEnd{0xFF, 0xD9};

// A frame header of `width` x `height` with components 1..`components`.
Bytes frameHeader(std::uint8_t marker, int width, int height, int components = 3) {
    // The payload opens with 8 bits per sample, and height comes before width. For 640x480 the
    // bytes are 8, 01 E0, 02 80 and the component count.
    Bytes payload{8,
                  static_cast<std::uint8_t>(height >> 8),
                  static_cast<std::uint8_t>(height),
                  static_cast<std::uint8_t>(width >> 8),
                  static_cast<std::uint8_t>(width),
                  static_cast<std::uint8_t>(components)};
    // Each component takes three bytes: its number, its sampling factors (0x11 is 1x1) and its
    // quantisation table. Three components make a payload of 6 + 9 = 15 bytes and a length field
    // of 17; zero components leave the six fixed bytes only.
    for (int c = 1; c <= components; ++c) payload.insert(payload.end(), {static_cast<std::uint8_t>(c), 0x11, 0});
    return segment(marker, payload);
}

// A scan header carrying `components`, and a little entropy-coded data with a
// stuffed byte and a restart marker in it, as a scan's data holds.
Bytes scan(std::initializer_list<std::uint8_t> components) {
    // The count is taken from the list, so count and entries agree here. A case that needs them to
    // disagree builds its scan header with segment() directly.
    Bytes payload{static_cast<std::uint8_t>(components.size())};
    for (const std::uint8_t c : components) payload.insert(payload.end(), {c, 0x00});
    // The closing three bytes give the coefficient range 0 to 63 and no successive approximation,
    // which is what a sequential scan carries.
    payload.insert(payload.end(), {0, 63, 0});
    // The data follows the header outside its length, so a reader has to find the scan's end by
    // itself. FF 00 and FF D0 both lie within the data: taking either for the end would leave 34
    // or 56 as stray bytes.
    return join({segment(0xDA, payload), {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56}});
}

// One table of 8-bit entries: an identifying byte and 64 values, 65 bytes of payload.
// QuantisationTableCutShort hands over 33 instead.
Bytes quantisationTable() {
    Bytes payload{0x00};
    payload.insert(payload.end(), 64, 1);
    return segment(0xDB, payload);
}

// One table of `codes` one-bit codes, holding `symbols` symbols.
Bytes huffmanTable(std::uint8_t codes = 1, std::size_t symbols = 1) {
    // Sixteen counts follow the identifying byte, one per code length from 1 to 16 bits, and then
    // the symbols. `codes` fills the first count and the other 15 are zero, so the table is
    // consistent only when `codes` equals `symbols`; huffmanTable(2, 1) promises two and holds
    // one.
    Bytes payload{0x00, codes};
    payload.insert(payload.end(), 15, 0);
    payload.insert(payload.end(), symbols, 0x05);
    return segment(0xC4, payload);
}

// The tables and a 640x480 frame header of `marker`, then the scans.
Bytes image(std::uint8_t marker, std::initializer_list<Bytes> scans) {
    // Only the frame header's marker varies, so cases built here differ in coding while tables and
    // size stay the same.
    Bytes all = join({imageStart, quantisationTable(), huffmanTable(), frameHeader(marker, 640, 480)});
    // A part need not be a scan: SecondFrameHeaderAfterTheScan passes a frame header here to place
    // it between the scan and the end marker.
    for (const Bytes& part : scans) all.insert(all.end(), part.begin(), part.end());
    all.insert(all.end(), imageEnd.begin(), imageEnd.end());
    return all;
}

Bytes baseline() { return image(0xC0, {scan({1, 2, 3})}); }

Bytes withoutLast(Bytes bytes, std::size_t count) {
    // `count` must not exceed the size, because the subtraction is unsigned and would wrap to a
    // huge length.
    bytes.resize(bytes.size() - count);
    return bytes;
}

// None of these is 0xFF, so no marker can begin within them.
const Bytes strayBytes{0x00, 0x12, 0x34};
// A marker may be preceded by any number of 0xFF bytes. Followed by a frame header, this makes
// four in a row before the 0xC0.
const Bytes fillBytes{0xFF, 0xFF, 0xFF};

// One input and what reading it must give. The name also becomes part of the test's name, so it
// has to be unique and made of letters, digits or underscores.
struct LayoutCase {
    const char* name;
    Bytes bytes;
    V verdict;
    int frameHeaders;
    int scans;
    // The sum over all scans, not the number of different components: scans of {1, 2, 3} and {1}
    // give 4.
    int componentsInScans;
    const char* coding = nullptr;  // checked where given
};

// Shows a failing case by its name; otherwise the test library would print its own rendering of
// the parameter.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class CameraJPEGLayoutRead : public testing::TestWithParam<LayoutCase> {};

TEST_P(CameraJPEGLayoutRead, GivesItsVerdict) {
    const LayoutCase& c = GetParam();
    const CameraJPEGLayout layout = CameraJPEGLayout::of(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(layout.verdict, c.verdict);
    EXPECT_EQ(layout.frameHeaders, c.frameHeaders);
    EXPECT_EQ(layout.scans, c.scans);
    EXPECT_EQ(layout.componentsInScans, c.componentsInScans);
    if (c.coding != nullptr) {
        EXPECT_EQ(layout.coding(), c.coding);
    }
    // Size is checked only where a frame header was read and the data was not found corrupt. In
    // SecondFrameHeaderAfterTheScan the later 320x240 header must leave the first one's size
    // standing.
    if (c.frameHeaders > 0 && c.verdict != V::corrupt) {
        EXPECT_EQ(layout.width, 640) << "as the first frame header states";
        EXPECT_EQ(layout.height, 480);
    }
}

// The counts tell how far reading got. In a corrupt case they cover what came before the bad
// segment: ScanHeaderOfFiveComponents has one frame header and no scan, and SegmentLengthBelowTwo
// has none although a whole image follows. FrameHeaderLongerThanItsComponents states one
// component, which needs 9 payload bytes, and carries 10. ScanHeaderPastTheEnd drops 16 of the
// last 23 bytes (a 21-byte scan and the end marker), so 7 bytes of a scan header remain and the
// scan is not counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraJPEGLayoutRead,
    testing::Values(
        LayoutCase{"NoBytes", {}, V::noFrameHeader, 0, 0, 0, "no frame header, 0 scans"},
        LayoutCase{"StartOfImageOnly", imageStart, V::noFrameHeader, 0, 0, 0},
        LayoutCase{"TablesWithoutAFrameHeader", join({imageStart, quantisationTable(), huffmanTable(), imageEnd}),
                   V::noFrameHeader, 0, 0, 0},
        LayoutCase{"BaselineInOneScan", baseline(), V::webcamCoding, 1, 1, 3, "baseline, 1 scan"},
        LayoutCase{"ExtendedSequential", image(0xC1, {scan({1, 2, 3})}), V::webcamCoding, 1, 1, 3,
                   "extended sequential, 1 scan"},
        LayoutCase{"OneScanAComponent", image(0xC0, {scan({1}), scan({2}), scan({3})}), V::webcamCoding, 1, 3, 3,
                   "baseline, 3 scans"},
        LayoutCase{"StrayBytesBeforeAMarker",
                   join({imageStart, strayBytes, frameHeader(0xC0, 640, 480), strayBytes, scan({1, 2, 3}),
                         imageEnd}),
                   V::webcamCoding, 1, 1, 3},
        LayoutCase{"FillBytesBeforeAMarker",
                   join({imageStart, fillBytes, frameHeader(0xC0, 640, 480), fillBytes, scan({1, 2, 3}),
                         imageEnd}),
                   V::webcamCoding, 1, 1, 3},
        LayoutCase{"NoEndOfImage", withoutLast(baseline(), 2), V::webcamCoding, 1, 1, 3},
        // A segment is skipped by its length, whatever its bytes look like.
        LayoutCase{"FrameHeaderInsideAnApplicationSegment",
                   join({imageStart, segment(0xE0, frameHeader(0xC2, 640, 480)), frameHeader(0xC0, 640, 480),
                         scan({1, 2, 3}), imageEnd}),
                   V::webcamCoding, 1, 1, 3},
        LayoutCase{"RestartInterval",
                   join({imageStart, segment(0xDD, {0x00, 0x10}), frameHeader(0xC0, 640, 480), scan({1, 2, 3}),
                         imageEnd}),
                   V::webcamCoding, 1, 1, 3},
        // Reading stops at the end of the image.
        LayoutCase{"ProgressiveFrameHeaderAfterTheEnd", join({baseline(), frameHeader(0xC2, 640, 480)}),
                   V::webcamCoding, 1, 1, 3},
        LayoutCase{"Progressive", image(0xC2, {scan({1, 2, 3})}), V::otherCoding, 1, 1, 3, "progressive, 1 scan"},
        LayoutCase{"Lossless", image(0xC3, {scan({1, 2, 3})}), V::otherCoding, 1, 1, 3, "lossless, 1 scan"},
        LayoutCase{"Arithmetic", image(0xC9, {scan({1, 2, 3})}), V::otherCoding, 1, 1, 3,
                   "extended sequential, arithmetic-coded, 1 scan"},
        LayoutCase{"ArithmeticProgressive", image(0xCA, {scan({1, 2, 3}), scan({1})}), V::otherCoding, 1, 2, 4,
                   "progressive, arithmetic-coded, 2 scans"},
        LayoutCase{"Hierarchical", image(0xDE, {scan({1, 2, 3})}), V::otherCoding, 1, 1, 3, "hierarchical, 1 scan"},
        LayoutCase{"JPEGLS", image(0xF7, {scan({1, 2, 3})}), V::otherCoding, 1, 1, 3, "JPEG-LS, 1 scan"},
        LayoutCase{"AComponentInTwoScans", image(0xC0, {scan({1, 2, 3}), scan({1})}), V::otherCoding, 1, 2, 4,
                   "baseline, 2 scans carrying 4 components of 3"},
        LayoutCase{"SecondFrameHeaderAfterTheScan", image(0xC0, {scan({1, 2, 3}), frameHeader(0xC0, 320, 240)}),
                   V::otherCoding, 2, 1, 3, "baseline, 2 frame headers, 1 scan"},
        LayoutCase{"FiveComponents",
                   join({imageStart, frameHeader(0xC0, 640, 480, 5), scan({1, 2, 3}), scan({4, 5}), imageEnd}),
                   V::otherCoding, 1, 2, 5},
        LayoutCase{"ScanBeforeTheFrameHeader", join({imageStart, scan({1, 2, 3}), frameHeader(0xC0, 640, 480)}),
                   V::corrupt, 0, 0, 0},
        LayoutCase{"SegmentLengthBelowTwo", join({imageStart, {0xFF, 0xE0, 0x00, 0x01}, baseline()}), V::corrupt,
                   0, 0, 0},
        LayoutCase{"FrameHeaderWithoutComponents", join({imageStart, frameHeader(0xC0, 640, 480, 0)}), V::corrupt,
                   0, 0, 0},
        LayoutCase{"FrameHeaderLongerThanItsComponents",
                   join({imageStart, segment(0xC0, {8, 0x01, 0xE0, 0x02, 0x80, 1, 1, 0x11, 0, 0}), imageEnd}),
                   V::corrupt, 0, 0, 0},
        LayoutCase{"ScanHeaderOfFiveComponents",
                   join({imageStart, frameHeader(0xC0, 640, 480), scan({1, 2, 3, 1, 2}), imageEnd}), V::corrupt,
                   1, 0, 0},
        LayoutCase{"ScanHeaderShorterThanItsComponents",
                   join({imageStart, frameHeader(0xC0, 640, 480), segment(0xDA, {3, 1, 0, 2, 0, 0, 63, 0}),
                         imageEnd}),
                   V::corrupt, 1, 0, 0},
        LayoutCase{"HuffmanTableCountingMoreCodesThanItHolds", join({imageStart, huffmanTable(2, 1), baseline()}),
                   V::corrupt, 0, 0, 0},
        LayoutCase{"QuantisationTableCutShort",
                   join({imageStart, segment(0xDB, Bytes(33, 0)), frameHeader(0xC0, 640, 480), imageEnd}),
                   V::corrupt, 0, 0, 0},
        LayoutCase{"RestartIntervalOfThreeBytes", join({imageStart, segment(0xDD, {0, 0, 16}), baseline()}),
                   V::corrupt, 0, 0, 0},
        // The data ends inside a segment: nothing past it is known (yet).
        LayoutCase{"FrameHeaderPastTheEnd", withoutLast(join({imageStart, frameHeader(0xC0, 640, 480)}), 7),
                   V::noFrameHeader, 0, 0, 0},
        LayoutCase{"LengthCutInHalf", join({imageStart, {0xFF, 0xC0, 0x00}}), V::noFrameHeader, 0, 0, 0},
        LayoutCase{"ScanHeaderPastTheEnd", withoutLast(baseline(), 16), V::webcamCoding, 1, 0, 0}),
    [](const testing::TestParamInfo<LayoutCase>& param) { return std::string(param.param.name); });

// The size is deliberately not zero: the null pointer alone has to lead to this verdict, without a
// byte being read.
TEST(CameraJPEGLayout, NoDataIsNoFrameHeader) {
    EXPECT_EQ(CameraJPEGLayout::of(nullptr, 16).verdict, V::noFrameHeader);
}

}  // namespace

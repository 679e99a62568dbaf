/*
 * Walks a JPEG's markers once from front to back, decoding nothing, and turns what it counted into
 * a verdict. `of` steps from segment to segment by their stated lengths, holds table, frame and
 * scan headers to those lengths, and crosses scan data with endOfScanData. The counts are weighed
 * only after the walk, so data that breaks off early is still judged by what was read. `coding`
 * puts the same counts into words.
 */
#include "DivorCaptureEngine/CameraJPEGLayout.h"

#include <cstring>

namespace {

constexpr std::uint8_t endOfImage = 0xD9;
constexpr std::uint8_t startOfScan = 0xDA;
constexpr std::uint8_t huffmanTables = 0xC4;
constexpr std::uint8_t arithmeticConditioning = 0xCC;
constexpr std::uint8_t quantisationTables = 0xDB;
constexpr std::uint8_t restartInterval = 0xDD;
constexpr std::uint8_t hierarchicalProgression = 0xDE;  // laid out as a frame header
constexpr std::uint8_t jpegLSFrame = 0xF7;              // laid out as a frame header
constexpr std::uint8_t comment = 0xFE;

// 0xC4, 0xC8 and 0xCC lie inside the range but head no frame, so they are left out; `of` steps
// over 0xC8 as a marker without a length.
bool isFrameHeader(std::uint8_t marker) {
    return (marker >= 0xC0 && marker <= 0xCF && marker != huffmanTables && marker != 0xC8 &&
            marker != arithmeticConditioning) ||
           marker == hierarchicalProgression || marker == jpegLSFrame;
}

bool isRestart(std::uint8_t marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Segments with a length that both decoders skip by it.
bool isSkippedByLength(std::uint8_t marker) {
    return (marker >= 0xE0 && marker <= 0xEF) || marker == comment || marker == arithmeticConditioning ||
           marker == 0xDC /* DNL */ || marker == 0xDF /* EXP */ || marker == 0xF8 /* JPEG-LS parameters */;
}

// Whether a table segment's `payload` holds whole Huffman tables and nothing more.
bool wholeHuffmanTables(const std::uint8_t* payload, std::size_t length) {
    std::size_t at = 0;
    while (at < length) {
        // A table opens with one byte of its own and sixteen counts, whose sum is the number of
        // value bytes behind them. Counts adding up to 12 make a table of 29 bytes; a payload of
        // 30 would leave one byte over and fail here on the next turn.
        if (length - at < 17) return false;
        std::size_t count = 0;
        for (std::size_t i = 1; i <= 16; ++i) count += payload[at + i];
        if (count > 256) return false;
        at += 17;
        if (length - at < count) return false;
        at += count;
    }
    return true;
}

// Whether a table segment's `payload` holds whole quantisation tables and nothing more.
bool wholeQuantisationTables(const std::uint8_t* payload, std::size_t length) {
    std::size_t at = 0;
    while (at < length) {
        // The high four bits choose the entry size: 64 entries of one byte or of two, after one
        // leading byte. A payload of 130 bytes is thus two tables of 65.
        const std::size_t table = 1 + ((payload[at] >> 4) != 0 ? 128 : 64);
        if (length - at < table) return false;
        at += table;
    }
    return true;
}

// Where the scan data starting at `at` ends: at the first marker that is
// neither a stuffed byte nor a restart, or the end of the data.
std::size_t endOfScanData(const std::uint8_t* data, std::size_t size, std::size_t at) {
    while (at < size) {
        const void* found = std::memchr(data + at, 0xFF, size - at);
        if (found == nullptr) return size;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
        if (at + 1 >= size) return size;
        const std::uint8_t next = data[at + 1];
        // Inside scan data 0xFF 0x00 stands for a plain 0xFF byte, and restarts belong to the same
        // scan, so neither ends it.
        if (next == 0x00 || isRestart(next)) {
            at += 2;
        } else if (next == 0xFF) {
            // One byte only, so that the second 0xFF can open the marker: for FF FF D9 the result
            // is the index of the second FF.
            at += 1;  // a fill byte before a marker
        } else {
            return at;
        }
    }
    return size;
}

std::string frameKind(std::uint8_t marker) {
    switch (marker) {
        case 0xC0: return "baseline";
        case 0xC1: return "extended sequential";
        case 0xC2: return "progressive";
        case 0xC3: return "lossless";
        case 0xC5: return "differential sequential";
        case 0xC6: return "differential progressive";
        case 0xC7: return "differential lossless";
        case 0xC9: return "extended sequential, arithmetic-coded";
        case 0xCA: return "progressive, arithmetic-coded";
        case 0xCB: return "lossless, arithmetic-coded";
        case 0xCD: return "differential sequential, arithmetic-coded";
        case 0xCE: return "differential progressive, arithmetic-coded";
        case 0xCF: return "differential lossless, arithmetic-coded";
        case hierarchicalProgression: return "hierarchical";
        case jpegLSFrame: return "JPEG-LS";
        default: return "no frame header";
    }
}

}  // namespace

CameraJPEGLayout CameraJPEGLayout::of(const std::uint8_t* data, std::size_t size) {
    CameraJPEGLayout layout;
    bool corrupt = false;
    std::size_t at = 0;
    while (!corrupt && data != nullptr && at + 1 < size) {
        // Stray bytes up to the next marker are passed over, as both decoders do.
        const void* found = std::memchr(data + at, 0xFF, size - at);
        if (found == nullptr) break;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
        if (at + 1 >= size) break;
        const std::uint8_t marker = data[at + 1];
        // Advancing by one rather than two keeps a 0xFF that follows a 0xFF as the possible start
        // of the marker.
        if (marker == 0xFF || marker == 0x00) {
            at += 1;
            continue;
        }
        if (marker == endOfImage) break;
        const bool hasLength = isFrameHeader(marker) || marker == startOfScan || marker == huffmanTables ||
                               marker == quantisationTables || marker == restartInterval || isSkippedByLength(marker);
        if (!hasLength) {
            // Start of image, a restart or a marker neither decoder reads by
            // its length: whatever follows is read as markers again.
            at += 2;
            continue;
        }
        if (at + 4 > size) break;
        // The length is big-endian and counts its own two bytes but not the marker's: 00 11 is 17,
        // which leaves a payload of 15 and puts the next marker at `at` + 19.
        const std::size_t length = (std::size_t{data[at + 2]} << 8) | data[at + 3];
        // Below 2 the subtraction for payloadLength would wrap round to a huge size.
        if (length < 2) {
            corrupt = true;
            break;
        }
        // A segment cut short is not corrupt and is not counted: data that ends inside its first
        // frame header comes out as noFrameHeader.
        if (at + 2 + length > size) break;  // the data ends inside the segment
        const std::uint8_t* payload = data + at + 4;
        const std::size_t payloadLength = length - 2;
        if (isFrameHeader(marker)) {
            const int components = payloadLength >= 6 ? payload[5] : 0;
            // Six fixed bytes and three per component, so three components need exactly 15.
            if (components < 1 || payloadLength != 6 + 3 * static_cast<std::size_t>(components)) {
                corrupt = true;
                break;
            }
            // Size and components come from the first header; later ones are only counted, which
            // is enough to refuse the image.
            if (layout.frameHeaders++ == 0) {
                layout.frameMarker = marker;
                layout.height = (payload[1] << 8) | payload[2];
                layout.width = (payload[3] << 8) | payload[4];
                layout.components = components;
            }
        } else if (marker == startOfScan) {
            const int components = payloadLength >= 1 ? payload[0] : 0;
            // One count byte, two bytes per component and three closing bytes: a scan of three
            // components has a payload of 10.
            if (layout.frameHeaders == 0 || components < 1 || components > 4 ||
                payloadLength != 4 + 2 * static_cast<std::size_t>(components)) {
                corrupt = true;
                break;
            }
            ++layout.scans;
            // With three components, three scans of one each add up to 3 and pass; a fourth scan
            // makes 4, more than the frame has, and the image is refused.
            layout.componentsInScans += components;
            // The segment's length covers the scan header alone, so the compressed data behind it
            // has to be searched for its end. `continue` skips the advance at the bottom, as `at`
            // already stands on the next marker.
            at = endOfScanData(data, size, at + 2 + length);
            continue;
        } else if (marker == huffmanTables) {
            corrupt = !wholeHuffmanTables(payload, payloadLength);
        } else if (marker == quantisationTables) {
            corrupt = !wholeQuantisationTables(payload, payloadLength);
        } else if (marker == restartInterval) {
            corrupt = payloadLength != 2;
        }
        at += 2 + length;
    }

    // Corruption outranks the other verdicts, since counts taken up to a malformed header describe
    // just part of the image.
    if (corrupt) {
        layout.verdict = Verdict::corrupt;
    } else if (layout.frameHeaders == 0) {
        layout.verdict = Verdict::noFrameHeader;
    } else if (layout.frameHeaders > 1 || (layout.frameMarker != 0xC0 && layout.frameMarker != 0xC1) ||
               layout.components > 4 || layout.componentsInScans > layout.components) {
        layout.verdict = Verdict::otherCoding;
    } else {
        // Scans that carry fewer components than the frame states, or no scan yet, also end here:
        // this verdict speaks of the coding, not of completeness.
        layout.verdict = Verdict::webcamCoding;
    }
    return layout;
}

// Four single-component scans in a baseline frame of three read "baseline, 4 scans carrying 4
// components of 3".
std::string CameraJPEGLayout::coding() const {
    std::string text = frameKind(frameMarker);
    if (frameHeaders > 1) text += ", " + std::to_string(frameHeaders) + " frame headers";
    text += ", " + std::to_string(scans) + (scans == 1 ? " scan" : " scans");
    // What a sequential image's scans carry is what refuses it.
    if ((frameMarker == 0xC0 || frameMarker == 0xC1) && componentsInScans > components) {
        text += " carrying " + std::to_string(componentsInScans) + " components of " + std::to_string(components);
    }
    return text;
}

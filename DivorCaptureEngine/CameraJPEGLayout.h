#pragma once
// Any thread; pure.
//
// How a camera's JPEG is laid out, read from its markers alone before either
// decoder sees it: which kind of frame header it has, of what size, and how
// many scans carry its components. Reading the markers costs one pass over
// the bytes, whatever the image holds; decoding an image costs what its
// coding and its scans make it cost, and an image in two thousand
// arithmetic-coded scans takes hundreds of times as long as a webcam's.
//
// UVC webcams send baseline JPEG: Huffman-coded, sequential, in one
// interleaved scan (rarely one scan a component). So the markers admit only
// sequential Huffman coding (baseline or extended) in at most one scan per
// component; progressive, arithmetic, lossless, hierarchical and JPEG-LS
// images, a second frame header, and scans that carry a component twice are
// coded as no webcam codes a frame.
//
// The markers are found as libjpeg finds them: each segment is skipped by its
// length, stray bytes up to the next marker are passed over, and a scan's
// data runs to the first marker that is not a restart. A table, frame or scan
// header whose length does not match what it holds is corrupt, as libjpeg
// says too: a decoder that went by its contents instead of its length could
// find markers there that the layout never saw.
#include <cstddef>
#include <cstdint>
#include <string>

struct CameraJPEGLayout {
    enum class Verdict {
        webcamCoding,   // sequential Huffman, each component in one scan: fit to decode
        noFrameHeader,  // the data holds no frame header (yet): the decoders tell why
        corrupt,        // a header is malformed, or a scan comes before the frame header
        otherCoding,    // coded as no webcam codes a frame
    };

    Verdict verdict = Verdict::noFrameHeader;
    std::uint8_t frameMarker = 0;  // the first frame header's marker (0xC0 baseline, ...); 0: none
    int width = 0;                 // as the first frame header states
    int height = 0;
    int components = 0;
    int frameHeaders = 0;
    int scans = 0;
    int componentsInScans = 0;  // summed over the scans

    // Reads the markers of `data`; stops at the end-of-image marker.
    static CameraJPEGLayout of(const std::uint8_t* data, std::size_t size);

    // The coding in words, for a log line: "progressive, arithmetic-coded, 2090 scans".
    std::string coding() const;
};

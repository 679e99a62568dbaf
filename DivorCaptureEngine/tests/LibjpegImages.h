#pragma once
// JPEG images written by libjpeg's encoder, for the tests and the decoding
// bench; among them images in the most scans it writes: valid images that no
// webcam sends, and that take hundreds of times as long to decode as a
// webcam's image of their size.
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

// libjpeg's most scans for three components: the DC coefficients of all three
// in a first scan and ten refinements, then each AC coefficient of each
// component in a first scan and ten refinements (2,090 scans).
inline std::vector<jpeg_scan_info> mostScans() {
    constexpr int lowestBit = 10;  // the most successive approximation libjpeg takes for 8-bit samples
    std::vector<jpeg_scan_info> scans;
    const auto refined = [&](int components, int component, int coefficient) {
        for (int high = 0; high <= lowestBit; ++high) {
            jpeg_scan_info scan{};
            scan.comps_in_scan = components;
            for (int i = 0; i < components; ++i) scan.component_index[i] = component + i;
            scan.Ss = coefficient;
            scan.Se = coefficient;
            scan.Ah = high == 0 ? 0 : lowestBit - high + 1;
            scan.Al = lowestBit - high;
            scans.push_back(scan);
        }
    };
    refined(3, 0, 0);
    for (int component = 0; component < 3; ++component) {
        for (int coefficient = 1; coefficient < DCTSIZE2; ++coefficient) refined(1, component, coefficient);
    }
    return scans;
}

// A YCbCr JPEG as libjpeg writes it: of quality 90, chroma at a
// `lumaColumnsPerChroma` x `lumaRowsPerChroma` fraction of luma, laid out in
// scans and coded as `lay` sets after the defaults; `paint(x, y, pixel)` sets
// each pixel's three samples.
template <typename Lay, typename Paint>
std::vector<std::uint8_t> writtenByLibjpeg(int width, int height, int lumaColumnsPerChroma, int lumaRowsPerChroma,
                                           Lay&& lay, Paint&& paint) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* encoded = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &encoded, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    info.comp_info[0].h_samp_factor = lumaColumnsPerChroma;
    info.comp_info[0].v_samp_factor = lumaRowsPerChroma;
    lay(info);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) paint(x, y, &row[static_cast<std::size_t>(x) * 3]);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<std::uint8_t> bytes(encoded, encoded + size);
    jpeg_destroy_compress(&info);
    std::free(encoded);
    return bytes;
}

// A 4:2:2 picture of smooth ramps in libjpeg's most scans, arithmetic- or
// Huffman-coded.
inline std::vector<std::uint8_t> jpegInMostScans(int width, int height, bool arithmetic) {
    const std::vector<jpeg_scan_info> scans = mostScans();
    return writtenByLibjpeg(
        width, height, 2, 1,
        [&](jpeg_compress_struct& info) {
            info.arith_code = arithmetic ? TRUE : FALSE;
            info.scan_info = scans.data();
            info.num_scans = static_cast<int>(scans.size());
        },
        [](int x, int y, JSAMPLE* pixel) {
            pixel[0] = static_cast<JSAMPLE>((x + y) & 0xFF);
            pixel[1] = static_cast<JSAMPLE>(64 + x % 128);
            pixel[2] = static_cast<JSAMPLE>(192 - y % 128);
        });
}

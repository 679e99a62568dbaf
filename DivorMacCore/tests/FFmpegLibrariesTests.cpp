#include <dlfcn.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "DivorMacCore/Foundation/FFmpegLibraries.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using FFmpegLibraries::Library;

struct LibraryCase {
    const char* name;
    Library library;
    const char* fileName;
    const char* function;
};

void PrintTo(const LibraryCase& c, std::ostream* out) { *out << c.name; }

const LibraryCase libraryCases[] = {
    {"Utilities", Library::avutil, "libavutil.so.57", "av_frame_alloc"},
    {"Codecs", Library::avcodec, "libavcodec.so.59", "avcodec_open2"},
    {"Formats", Library::avformat, "libavformat.so.59", "avformat_open_input"},
    {"Scaling", Library::swscale, "libswscale.so.6", "sws_scale"},
};

class FFmpegLibrary : public testing::TestWithParam<LibraryCase> {};

// The function called is the one in the library the headers belong to, not a
// definition of ours.
TEST_P(FFmpegLibrary, OpensByItsHeadersMajorVersionAndGivesItsOwnFunction) {
    const LibraryCase& c = GetParam();
    EXPECT_STREQ(FFmpegLibraries::fileName(c.library), c.fileName);
    void* address = FFmpegLibraries::function(c.library, c.function);
    ASSERT_NE(address, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(address, &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const std::string file = info.dli_fname;
    EXPECT_EQ(file.substr(file.rfind('/') + 1), std::string(c.fileName));
    ASSERT_NE(info.dli_sname, nullptr);
    EXPECT_STREQ(info.dli_sname, c.function);
}

TEST_P(FFmpegLibrary, AFunctionItLacksIsAnErrorNamingTheLibraryAndTheFunction) {
    const LibraryCase& c = GetParam();
    try {
        FFmpegLibraries::function(c.library, "divor_no_such_function");
        FAIL() << "no error";
    } catch (const FFmpegLibraries::LoadError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find(c.fileName), std::string::npos) << text;
        EXPECT_NE(text.find("divor_no_such_function"), std::string::npos) << text;
        // What a page names, apart from the loader's words.
        EXPECT_EQ(error.function(), "divor_no_such_function");
        EXPECT_EQ(error.library(), c.library);
    }
}

INSTANTIATE_TEST_SUITE_P(FFmpegLibraries, FFmpegLibrary, testing::ValuesIn(libraryCases),
                         [](const testing::TestParamInfo<LibraryCase>& c) { return c.param.name; });

// FFmpeg's libraries call each other by the same names our definitions carry:
// were the program to offer its own to them, every internal call would go
// through ours (or loop). The program's global scope must not hold them.
TEST(FFmpegLibraries, TheProgramOffersNoFFmpegFunctionToTheLibraries) {
    AVFrame* frame = av_frame_alloc();  // loads the libraries
    ASSERT_NE(frame, nullptr);
    av_frame_free(&frame);
    EXPECT_EQ(frame, nullptr);
    for (const char* name : {"av_frame_alloc", "av_log", "avcodec_open2", "avformat_open_input", "sws_scale"})
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

}  // namespace

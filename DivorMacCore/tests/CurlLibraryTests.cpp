#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "DivorMacCore/Foundation/CurlLibrary.h"

namespace {

// The function called is libcurl's own, not a definition of ours.
TEST(CurlLibrary, OpensByItsSonameAndGivesItsOwnFunction) {
    EXPECT_STREQ(CurlLibrary::fileName(), "libcurl.so.4");
    for (const char* name : {"curl_easy_init", "curl_easy_setopt", "curl_multi_poll"}) {
        void* address = CurlLibrary::function(name);
        ASSERT_NE(address, nullptr) << name;
        Dl_info info{};
        ASSERT_NE(dladdr(address, &info), 0) << name;
        ASSERT_NE(info.dli_fname, nullptr) << name;
        const std::string file = info.dli_fname;
        EXPECT_EQ(file.substr(file.rfind('/') + 1).rfind("libcurl.so.4", 0), 0U) << file;
        ASSERT_NE(info.dli_sname, nullptr) << name;
        EXPECT_STREQ(info.dli_sname, name);
    }
}

TEST(CurlLibrary, AFunctionItLacksIsAnErrorNamingTheLibraryAndTheFunction) {
    try {
        CurlLibrary::function("divor_no_such_function");
        FAIL() << "no error";
    } catch (const CurlLibrary::LoadError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("libcurl.so.4"), std::string::npos) << text;
        EXPECT_NE(text.find("divor_no_such_function"), std::string::npos) << text;
        EXPECT_EQ(error.function(), "divor_no_such_function");
    }
}

// An option's one argument reaches libcurl as the kind its number says: a
// long, an offset or a pointer. libcurl takes or refuses each by its value,
// and gives the pointer back.
TEST(CurlLibrary, EachKindOfOptionReachesLibcurlAsItsOwnKind) {
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, 1000L), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(-1)),
              CURLE_BAD_FUNCTION_ARGUMENT);
    int mine = 0;
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, &mine), CURLE_OK);
    void* given = nullptr;
    ASSERT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &given), CURLE_OK);
    EXPECT_EQ(given, &mine);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/divor"), CURLE_OK);
    char* url = nullptr;
    ASSERT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url, "http://127.0.0.1:1/divor");
    curl_easy_cleanup(easy);
}

// libcurl calls its own functions by the names our definitions carry: the
// program's global scope must not offer ours to it.
TEST(CurlLibrary, TheProgramOffersNoCurlFunctionToTheLibrary) {
    CURL* easy = curl_easy_init();  // loads the library
    ASSERT_NE(easy, nullptr);
    curl_easy_cleanup(easy);
    for (const char* name : {"curl_easy_init", "curl_easy_setopt", "curl_easy_getinfo", "curl_multi_perform"})
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

}  // namespace

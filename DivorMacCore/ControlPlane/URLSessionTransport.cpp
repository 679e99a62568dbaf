/*
 * Carries out one HTTP exchange with libcurl, blocking the caller but watching a cancellation
 * token meanwhile. The request's headers are checked and the options set, then a loop drives the
 * transfer in short waits while callbacks gather the answer into a Received under a byte limit.
 * Ordinary calls end at a deadline; part uploads end only when they move too few bytes in a
 * window. After the loop the outcomes are weighed in order: cancellation, a refusal by the loop,
 * an oversized answer, a libcurl error, then the status.
 */
#include "DivorMacCore/ControlPlane/URLSessionTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiCleanup {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SListFree>;

// Detaches the transfer from its multi handle before either is cleaned up.
class Attachment {
public:
    Attachment(CURLM* multiValue, CURL* easyValue) : multi(multiValue), easy(easyValue) {
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            throw ControlPlaneError(ControlPlaneError::Transport{"cannot start transfer"});
        }
    }
    ~Attachment() { curl_multi_remove_handle(multi, easy); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

private:
    CURLM* multi;
    CURL* easy;
};

struct Received {
    explicit Received(std::uint64_t limit) : limitBytes(limit) {}

    // Counts header lines and body together against the limit; false once
    // the answer would pass it.
    bool admit(std::size_t size) {
        // Subtracting cannot wrap, since answerBytes never passes limitBytes, whereas adding first
        // could overflow. With a limit of 100 and 90 counted, 10 more are admitted and 11 are not.
        if (size > limitBytes - answerBytes) {
            overflowed = true;
            return false;
        }
        answerBytes += size;
        return true;
    }

    std::map<std::string, std::string> headers;
    std::string body;
    const std::uint64_t limitBytes;
    std::uint64_t answerBytes = 0;
    bool overflowed = false;
};

// Anything but the count given stops the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& received = *static_cast<Received*>(context);
    // Returning 0 makes libcurl end the transfer with a write error; send looks at overflowed
    // first and so reports the real cause.
    if (!received.admit(size * count)) return 0;
    received.body.append(data, size * count);
    return size * count;
}

// Takes off the line end as well as blanks: " text/plain\r\n" becomes "text/plain", and a text of
// blanks alone becomes empty.
std::string_view trimmedHeader(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& received = *static_cast<Received*>(context);
    if (!received.admit(size * count)) return 0;
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer (100 Continue) ends here.
        received.headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers comes through here too. The full count is returned so
    // that the transfer goes on.
    if (colon == std::string_view::npos || colon == 0) return size * count;
    const std::string name(trimmedHeader(line.substr(0, colon)));
    const std::string value(trimmedHeader(line.substr(colon + 1)));
    // The map's keys are case-sensitive, so a repeated header is sought by comparing each one.
    // "Via: a" followed by "via: b" is kept as "Via" with "a, b".
    for (auto& [existing, existingValue] : received.headers) {
        if (equalsIgnoringASCIICase(existing, name)) {
            existingValue += ", " + value;
            return size * count;
        }
    }
    received.headers.emplace(name, value);
    return size * count;
}

bool hasHeader(const HTTPRequest& request, std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& entry) { return equalsIgnoringASCIICase(entry.first, name); });
}

bool isFieldText(std::string_view text) {
    // The length 3 is needed because the literal would otherwise end at its NUL. A line break in a
    // field could begin another header, and a NUL would cut the line short when it is passed on as
    // a C string.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HeaderList headerList(const HTTPRequest& request) {
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        // libcurl copies the line, so the temporary string may go. On failure it returns null and
        // leaves the old list as it was, which is why that list is freed here.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            throw std::bad_alloc();
        }
        list = grown;
    };
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's spelling of a header sent with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Nothing beyond the request's own headers: libcurl would otherwise add
    // "Accept: */*", a form Content-Type for a body and "Expect: 100-continue".
    for (const char* own : {"Accept", "Content-Type", "Expect"}) {
        // A name with nothing after its colon tells libcurl to leave that header out, unlike the
        // "Name;" form above.
        if (!hasHeader(request, own)) append(std::string(own) + ":");
    }
    return HeaderList(list);
}

void initialiseLibraryOnce() {
    // Constructors running on several threads wait here until the first has finished the global
    // set-up, so no handle is created before it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

template <typename Value>
void setOption(CURL* easy, CURLoption option, Value value) {
    // curl_easy_setopt is variadic and converts nothing, so the value must already have the type
    // the option expects: a long such as 1L, or a curl_off_t, but not a plain int.
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw ControlPlaneError(ControlPlaneError::Transport{"unsupported transfer option"});
    }
}

}  // namespace

URLSessionTransport::URLSessionTransport(double timeoutValue, std::shared_ptr<UploadCancellationToken> token)
    : URLSessionTransport(timeoutValue, std::move(token), Limits()) {}

URLSessionTransport::URLSessionTransport(double timeoutValue, std::shared_ptr<UploadCancellationToken> token,
                                         Limits limitsValue)
    : timeout(timeoutValue), cancellation(std::move(token)), bounds(limitsValue) {
    initialiseLibraryOnce();
}

// A timeout shorter than perRequestTimeout shortens the window too, so a stall is never judged
// over longer than the timeout.
double URLSessionTransport::stallWindow() const { return std::min(timeout, perRequestTimeout); }

HTTPResponse URLSessionTransport::send(const HTTPRequest& request) {
    using Clock = std::chrono::steady_clock;
    const auto cancelled = [&] { return cancellation && cancellation->isCancelled(); };
    // Looked at before anything is created, so a call already cancelled sends nothing.
    if (cancelled()) throw ControlPlaneError(ControlPlaneError::Cancelled{});

    for (const auto& [name, value] : request.headers) {
        // A colon inside a name would move the border between name and value, so it is refused
        // along with empty names and line breaks.
        if (name.empty() || !isFieldText(name) || !isFieldText(value) || name.find(':') != std::string::npos) {
            throw ControlPlaneError(ControlPlaneError::Transport{"invalid header field"});
        }
    }

    Easy easy(curl_easy_init());
    Multi multi(curl_multi_init());
    if (!easy || !multi) throw ControlPlaneError(ControlPlaneError::Transport{"cannot create a transfer"});
    CURL* handle = easy.get();

    const bool partUpload = request.exchange == HTTPExchange::partUpload;
    // libcurl is given pointers to this object, the error text and the header list, so all three
    // stay in this frame until the transfer is over.
    Received received(partUpload ? bounds.partAnswerBytes : bounds.callAnswerBytes);
    char errorText[CURL_ERROR_SIZE] = {};
    const HeaderList headers = headerList(request);

    setOption(handle, CURLOPT_URL, request.url.c_str());
    setOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect goes back to the caller as an ordinary 3xx answer, so the request's headers and
    // body are not sent on to another address.
    setOption(handle, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals, which would affect the whole process when several threads
    // run transfers.
    setOption(handle, CURLOPT_NOSIGNAL, 1L);
    setOption(handle, CURLOPT_ERRORBUFFER, errorText);
    setOption(handle, CURLOPT_HTTPHEADER, headers.get());
    setOption(handle, CURLOPT_WRITEFUNCTION, appendBody);
    setOption(handle, CURLOPT_WRITEDATA, &received);
    setOption(handle, CURLOPT_HEADERFUNCTION, receiveHeader);
    setOption(handle, CURLOPT_HEADERDATA, &received);
    // A declared length past the limit is refused before any of the body.
    setOption(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(received.limitBytes));

    if (request.body) {
        // The explicit size lets a body contain NUL bytes. libcurl does not copy the body, so the
        // request must stay unchanged until the transfer ends.
        setOption(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        setOption(handle, CURLOPT_POSTFIELDS, request.body->data());
        // Setting the fields makes the request a POST; this replaces only the method word, for
        // instance with PUT, and the body is sent the same way.
        if (request.method != "POST") setOption(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        setOption(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // HEAD needs its own option: with only the method word changed, libcurl would wait for a
        // body that does not come.
        setOption(handle, CURLOPT_NOBODY, 1L);
    } else {
        setOption(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // The deadline and the stall rule are kept here rather than by libcurl,
    // whose timeouts all end as one error code.
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stallWindow()));
    // The least a window must move: a window of 30 seconds at 1000 bytes per second would need
    // 30000 bytes.
    const double windowBytes = stallWindow() * static_cast<double>(bounds.stalledBelowBytesPerSecond);
    auto windowStart = started;
    std::uint64_t movedAtWindowStart = 0;
    // Bytes sent and bytes received both count, so an upload that is finished but still receiving
    // its answer is not taken for idle.
    const auto moved = [&] {
        curl_off_t sent = 0;
        curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
        return static_cast<std::uint64_t>(std::max<curl_off_t>(sent, 0)) + received.answerBytes;
    };

    std::optional<ControlPlaneError::Case> refusal;
    CURLcode result = CURLE_OK;
    {
        // This scope keeps the handle attached until its result has been copied out, and detaches
        // it on every throw as well.
        const Attachment attachment(multi.get(), handle);
        // Waits at most one poll period between looks at the token.
        while (true) {
            int running = 0;
            const CURLMcode performed = curl_multi_perform(multi.get(), &running);
            if (performed != CURLM_OK) {
                throw ControlPlaneError(ControlPlaneError::Transport{curl_multi_strerror(performed)});
            }
            // No running transfer means it has ended, well or badly; which of the two is read from
            // the message after the loop.
            if (running == 0 || cancelled()) break;
            const auto now = Clock::now();
            auto wait = std::chrono::milliseconds(pollMilliseconds);
            // Only ordinary calls have a total deadline. A large part may take longer than the
            // timeout as long as it keeps moving.
            if (!partUpload) {
                if (now >= deadline) {
                    refusal = ControlPlaneError::DeadlineExceeded{timeout};
                    break;
                }
                // Rounding up avoids a wait of 0 near the end, which would spin: 0.4 ms left
                // becomes 1 ms.
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
            } else if (now - windowStart >= window) {
                const std::uint64_t total = moved();
                // Windows follow one another rather than slide. If 30000 bytes are needed, 29999
                // end the transfer, while 30000 begin a new window from the present count.
                if (static_cast<double>(total - movedAtWindowStart) < windowBytes) {
                    refusal = ControlPlaneError::Stalled{stallWindow(), bounds.stalledBelowBytesPerSecond};
                    break;
                }
                windowStart = now;
                movedAtWindowStart = total;
            }
            // Returns early when the transfer has something to do, so the wait is an upper bound
            // and does not slow the exchange.
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
        // Looked at again after the loop, so a cancellation wins even over a transfer that has
        // just completed.
        if (cancelled()) throw ControlPlaneError(ControlPlaneError::Cancelled{});
        if (refusal) throw ControlPlaneError(*refusal);
        int remaining = 0;
        // The multi handle carries a single transfer, so the first message is the one for it.
        CURLMsg* message = curl_multi_info_read(multi.get(), &remaining);
        if (message == nullptr || message->msg != CURLMSG_DONE) {
            throw ControlPlaneError(ControlPlaneError::Transport{"no response"});
        }
        result = message->data.result;
    }

    // Comes before the general check because an answer stopped by the callbacks would otherwise
    // pass for a plain write error. The second condition covers a declared length above the limit,
    // where the callbacks refused nothing.
    if (received.overflowed || result == CURLE_FILESIZE_EXCEEDED) {
        throw ControlPlaneError(ControlPlaneError::AnswerTooLarge{received.limitBytes});
    }
    if (result != CURLE_OK) {
        // The buffer holds the more specific text when libcurl filled it; otherwise the general
        // text for the code is used.
        const std::string detail = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result);
        throw ControlPlaneError(ControlPlaneError::Transport{detail});
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // The code stays 0 when no HTTP status was received. Refusals such as 403 are returned like
    // any answer, for the caller to judge.
    if (status <= 0) throw ControlPlaneError(ControlPlaneError::MalformedResponse{"not an HTTP response"});
    return HTTPResponse(static_cast<int>(status), std::move(received.headers), std::move(received.body));
}

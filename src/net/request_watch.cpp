/*
 * Ends a libcurl transfer that takes too long overall or waits too long for response headers. The
 * progress callback checks both limits; a nonzero return aborts the transfer, and Finished turns
 * the recorded reason into an error text. Create the watch after the handle is prepared and before
 * performing, and keep it alive until the transfer ends, since the callback points to it.
 */
#include "net/request_watch.h"

#include <fmt/format.h>

#include "core/duration.h"
#include "core/log.h"
#include "core/strconv.h"

namespace qv::net {

RequestWatch::RequestWatch(CURL* easy, std::string shownURI, std::chrono::milliseconds limit,
                           std::chrono::milliseconds headerLimit)
    : easy_(easy),
      uri_(std::move(shownURI)),
      limit_(limit),
      headerLimit_(headerLimit),
      deadline_(Clock::now() + limit) {
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  // libcurl's own limit stays as a backstop a little later than ours, so that our lines
  // are the ones written.
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((limit + std::chrono::seconds(2)).count()));
}

// The handle must still exist here; clearing the pointer keeps its next transfer from calling into
// a destroyed watch.
RequestWatch::~RequestWatch() {
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 1L);
}

int RequestWatch::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t ultotal,
                             curl_off_t ulnow) {
  return static_cast<RequestWatch*>(self)->progress(ultotal, ulnow);
}

// libcurl calls this about once a second on an idle transfer, so a limit can be noticed that much
// late.
int RequestWatch::progress(curl_off_t ultotal, curl_off_t ulnow) {
  if (ended_ != Ended::No) return 1;
  const auto now = Clock::now();
  if (now >= deadline_) {
    log::Warnf("Cancelling request with uri {}", strconv::Quote(uri_));
    ended_ = Ended::TimeLimit;
    cancelledAt_ = now;
    return 1;
  }
  if (responded_) return 0;
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  if (code != 0) {
    responded_ = true;
    return 0;
  }
  // The header limit counts from the moment the whole request is on its way: connected
  // (and through TLS), every body byte handed over.
  if (!sentAt_) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // Without a body both counts are 0, so the upload test holds as soon as connecting is done.
    if (pretransfer > 0 && ulnow >= ultotal) sentAt_ = now;
    return 0;
  }
  if (now - *sentAt_ >= headerLimit_) {
    ended_ = Ended::HeaderLimit;
    return 1;
  }
  return 0;
}

// An empty result leaves the outcome to the caller: success, a libcurl error, or an abort that
// this watch did not cause.
std::optional<std::string> RequestWatch::Finished(CURLcode rc) {
  if (rc != CURLE_ABORTED_BY_CALLBACK) return std::nullopt;
  switch (ended_) {
    case Ended::TimeLimit: {
      // Measured from the abort in progress(), not from the start of the request.
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - cancelledAt_);
      log::Warnf("Request with uri {} successfully cancelled after {}", strconv::Quote(uri_),
                 FormatDuration(took));
      return fmt::format("request cancelled: the time limit of {} passed",
                         FormatDuration(std::chrono::nanoseconds(limit_)));
    }
    case Ended::HeaderLimit:
      return fmt::format("timeout awaiting response headers ({})",
                         FormatDuration(std::chrono::nanoseconds(headerLimit_)));
    case Ended::No:
      break;
  }
  return std::nullopt;
}

}  // namespace qv::net

// The time limits of one HTTP transfer, watched from libcurl's progress callback:
//   - the client's time limit: when it passes, the request is cancelled with the warnings
//     "Cancelling request with uri %q" and, once the transfer has stopped, "Request with
//     uri %q successfully cancelled after %v";
//   - the response-header limit (30 s): a server that took the request but sends no
//     status line in that time ends the transfer.
// libcurl calls the callback about once a second also while nothing moves, so both
// limits hold to about a second.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/dial.h"

namespace qv::net {

class RequestWatch {
 public:
  // `shownURI` is the request's URI as logs may show it (credentials masked).
  RequestWatch(CURL* easy, std::string shownURI, std::chrono::milliseconds limit,
               std::chrono::milliseconds headerLimit = kResponseHeaderTimeout);
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // Call after curl_easy_perform with its result: when the watch ended the transfer,
  // the error text to report instead of libcurl's (after the second cancellation line).
  std::optional<std::string> Finished(CURLcode rc);

 private:
  static int onProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow);
  int progress(curl_off_t ultotal, curl_off_t ulnow);

  enum class Ended { No, TimeLimit, HeaderLimit };

  CURL* easy_;
  std::string uri_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds headerLimit_;
  Clock::time_point deadline_;
  std::optional<Clock::time_point> sentAt_;
  bool responded_ = false;
  Ended ended_ = Ended::No;
  Clock::time_point cancelledAt_{};
};

}  // namespace qv::net

#pragma once

#include <string_view>

#include "platform/html.h"

namespace quorvane_downloader {

// What a portal page shows: a logged-in session, the rejection of the login data,
// or neither.
enum class PageState { LoggedIn, Rejected, Unrecognized };

// Classifies a decoded portal page; never fails (malformed HTML parses as a browser would).
PageState page_state(std::string_view html);
// The same for a page that is already parsed, so that a caller reading the page
// further parses it only once.
PageState page_state(const platform::html::Document& document);

}  // namespace quorvane_downloader

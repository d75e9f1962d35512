#include "portal/page_state.h"

#include <algorithm>

namespace quorvane_downloader {

namespace {

using platform::html::Document;
using platform::html::Element;
using platform::html::Selector;

// The portal's own class name is misspelt "waring-text"; the selector must match it.
constexpr std::string_view kWarningItemSelector = ".warning-msg-box .waring-text .warning-items .warning-item";
constexpr std::string_view kRejectionSentence =
    "Es konnten leider keine gültigen Kundendaten gefunden werden. Bitte prüfen Sie Ihre Eingabe.";
constexpr std::string_view kStatusTextSelector = "span, b";
constexpr std::string_view kLoggedInStatusText = "Sie sind angemeldet";
constexpr std::string_view kLogoutFormSelector = "form[name='formLogout'][method='post' i][action='/']";
constexpr std::string_view kLogoutFlagSelector = "input[name='DoLogOut'][value='1']";
constexpr std::string_view kLogoutButtonSelector = "input[name='LogOut'][value='Abmelden']";

constexpr std::string_view kInvalidSelector = "valid page state selector";

struct Selectors {
  Selector warning_item{kWarningItemSelector, kInvalidSelector};
  Selector status_text{kStatusTextSelector, kInvalidSelector};
  Selector logout_form{kLogoutFormSelector, kInvalidSelector};
  Selector logout_flag{kLogoutFlagSelector, kInvalidSelector};
  Selector logout_button{kLogoutButtonSelector, kInvalidSelector};
};

const Selectors& selectors() {
  static const Selectors compiled;
  return compiled;
}

bool shows_rejection(const Document& document) {
  const auto items = document.select(selectors().warning_item);
  return std::any_of(items.begin(), items.end(),
                     [](Element item) { return platform::html::status_text_equals(item, kRejectionSentence); });
}

bool has_logout_form(const Document& document) {
  const auto forms = document.select(selectors().logout_form);
  return std::any_of(forms.begin(), forms.end(), [](Element form) {
    return form.select_first(selectors().logout_flag) && form.select_first(selectors().logout_button);
  });
}

}  // namespace

PageState page_state(const Document& document) {
  // A page too deep or too wide to parse is no portal page; everything that reads
  // pages classifies them first, so this refuses it everywhere.
  if (document.refused()) return PageState::Unrecognized;
  // A page showing both the rejection and the logged-in markers counts as rejected.
  if (shows_rejection(document)) return PageState::Rejected;
  // Only the first span or b with the status text decides.
  for (const Element element : document.select(selectors().status_text)) {
    if (platform::html::status_text_equals(element, kLoggedInStatusText)) {
      return has_logout_form(document) ? PageState::LoggedIn : PageState::Unrecognized;
    }
  }
  return PageState::Unrecognized;
}

PageState page_state(std::string_view html) { return page_state(Document::parse(html)); }

}  // namespace quorvane_downloader

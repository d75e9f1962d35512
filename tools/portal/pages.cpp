/*
 * Builds the portal's HTML as strings and keeps no state between calls. Each page function
 * assembles its inner markup and hands it to layout(), which adds the head, the header bar for the
 * login state and the footer. Order pairs, status texts, links and scripts pass through escape()
 * on the way in, while inner page markup, icon names and button label markup are inserted as they
 * are. The overview and the detail page share one helper for the order pairs, and the detail page
 * adds one button per invoice entry.
 */
#include "pages.h"

namespace qvx::portal::pages {
namespace {

// The shop's texts that the program looks for; spelled exactly as the shop does,
// including the misspelt "waring-text" class.
constexpr std::string_view kLoggedInText = "Sie sind angemeldet";
constexpr std::string_view kRejectionFirstSentence =
    "Es konnten leider keine gültigen Kundendaten gefunden werden.";
constexpr std::string_view kRejectionSecondSentence = "Bitte prüfen Sie Ihre Eingabe.";
constexpr std::string_view kOverviewHeading = "Meine Bestellungen";
constexpr std::string_view kEmptyHeading = "ERGEBNISSE (0)";
constexpr std::string_view kEmptySentence =
    "Keine Ergebnisse gefunden! Bitte verwenden sie eine andere Auftragsnummer.";
constexpr std::string_view kDetailLinkTitle = "Auftragsdetails ansehen";
constexpr std::string_view kFinalLabel = "Rechnung aufrufen";
constexpr std::string_view kPreliminaryLabel = "vorläufige Rechnung aufrufen";
// Has to match the path that portal.cpp routes to the detail page; otherwise the default links
// built in overview_page end in a 404.
constexpr std::string_view kDetailPath = "/konto_tracking_detail.htm";
constexpr std::string_view kReorderLabel = "Auftrag erneut bestellen";

// The branches differ in more than looks: the logged-in one alone carries kLoggedInText and the
// logout form, whose hidden DoLogOut=1 is the field the portal's root path reads to end the login.
std::string header_bar(bool logged_in) {
  std::string html = R"(
  <header class="site-header">
    <div class="header-top container">
      <div class="row">
        <div class="col-6 header-contact">
          <a href="tel:+4930123456" class="phone-link"><i class="fas fa-phone"></i> 030 123 456</a>
        </div>
        <div class="col-6 header-account text-right">)";
  if (logged_in) {
    html += R"(
          <div class="login-state">
            <i class="fas fa-user-check" aria-hidden="true"></i>
            <span class="login-state-text">)";
    html += kLoggedInText;
    html += R"(</span>
            <form name="formLogout" action="/" method="post" class="d-inline">
              <input type="hidden" value="1" name="DoLogOut">
              <input class="btn btn-link logout-button" name="LogOut" type="submit" value="Abmelden">
            </form>
          </div>)";
  } else {
    html += R"(
          <a class="login-link" href="/"><i class="fas fa-user"></i> Anmelden</a>)";
  }
  html += R"(
        </div>
      </div>
    </div>
    <nav class="main-nav navbar" role="navigation">
      <div class="container">
        <a class="navbar-brand" href="/"><img src="/images/quorvane-logo.svg" alt="Quorvane Druckerei" width="180" height="42"></a>
        <ul class="navbar-nav">
          <li class="nav-item"><a class="nav-link" href="/flyer.htm">Flyer</a></li>
          <li class="nav-item"><a class="nav-link" href="/visitenkarten.htm">Visitenkarten</a></li>
          <li class="nav-item"><a class="nav-link" href="/plakate.htm">Plakate</a></li>
          <li class="nav-item"><a href="/konto_tracking.htm" class="nav-link">Mein Konto</a></li>
        </ul>
      </div>
    </nav>
  </header>
)";
  return html;
}

// `title` is plain text and gets escaped here; `main` is finished markup and is copied unchanged,
// so callers must have escaped the values in it. The exact spelling of the UTF-8 meta element
// matters: html() in portal.cpp searches for it to replace or drop it when the page style declares
// something else.
std::string layout(std::string_view title, bool logged_in, std::string_view main) {
  std::string html = R"(<!DOCTYPE html>
<html lang="de">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1, shrink-to-fit=no">
  <title>)";
  html += escape(title);
  html += R"( | Quorvane Online-Druckerei</title>
  <link rel="stylesheet" href="/css/bootstrap.min.css?v=4.6">
  <link href="/css/fontawesome/all.min.css" rel="stylesheet">
  <link rel="stylesheet" href="/css/shop.css?v=20240311">
  <script src="/js/jquery.min.js"></script>
</head>
<body class="page">)";
  html += header_bar(logged_in);
  html += R"(  <main id="content" class="site-content">
)";
  html += main;
  html += R"(  </main>
  <footer class="site-footer">
    <div class="container">
      <ul class="footer-links">
        <li><a href="/impressum.htm">Impressum</a></li>
        <li><a href="/datenschutz.htm">Datenschutz</a></li>
        <li><a href="/agb.htm">AGB</a></li>
      </ul>
      <p class="copyright">&copy; Quorvane Druckerei GmbH</p>
    </div>
  </footer>
</body>
</html>
)";
  return html;
}

// Label and suffix are escaped separately but end up in the same span, so a suffix ":" turns
// "Referenz" into "Referenz:".
void append_pair(std::string& html, std::string_view label, std::string_view suffix, std::string_view value) {
  html += R"(
            <div class="clearfix">
              <span class="order-label">)";
  html += escape(label);
  html += escape(suffix);
  html += R"(</span>
              <span class="order-value">)";
  html += escape(value);
  html += "</span>\n            </div>";
}

void append_order_pairs(std::string& html, const Order& order) {
  html += R"(
          <div class="order-label-value-container">)";
  // An explicit pair list replaces the standard one as a whole and is not merged with it, so an
  // explicit empty list prints an empty container. value_or returns a copy, which the range-for
  // keeps alive for the loop.
  for (const auto& pair : order.pairs.value_or(order.standard_pairs())) {
    append_pair(html, pair.label, order.label_suffix, pair.value);
  }
  html += "\n          </div>";
}

// The words of a button label, written the way `style` asks.
std::string label_html(std::string_view text, InvoiceButton::Label style) {
  // Splits at single spaces. Letting `at` reach text.size() makes an empty text yield one empty
  // word, so words.back() below exists for any input. "Rechnung aufrufen" has 17 bytes: the first
  // word ends at 8, `at` becomes 9, the second word ends at 17, and `at` = 18 ends the loop.
  std::vector<std::string> words;
  for (std::size_t at = 0; at <= text.size();) {
    auto space = text.find(' ', at);
    if (space == std::string_view::npos) space = text.size();
    words.emplace_back(text.substr(at, space - at));
    at = space + 1;
  }
  // The result is inserted as markup and the words are not escaped, so the text must not contain
  // "&" or "<"; the label constants above do not.
  std::string html;
  switch (style) {
    case InvoiceButton::Label::Plain:
      return std::string(text);
    case InvoiceButton::Label::Nested:
      // No white space between the elements: only a reader that separates text
      // nodes sees two words.
      for (std::size_t i = 0; i < words.size(); ++i) {
        html += i == 0 ? "<span>" + words[i] + "</span>" : "<em>" + words[i] + "</em>";
      }
      return html;
    case InvoiceButton::Label::Padded:
      // Both spellings of the no-break space: the entity and the character itself.
      html = "\n                  ";
      // Entity, line break, space and literal no-break space all stand between two words, and the
      // label is framed by white space too. A reader has to collapse all of it to arrive at the
      // plain label.
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) html += "&nbsp;\n \u00A0";
        html += words[i];
      }
      return html + "\u00A0&nbsp;\n                ";
    case InvoiceButton::Label::WrongCase:
      // Raises an ASCII lower-case first letter only: 'a' (97) minus 32 is 'A' (65), so "Rechnung
      // aufrufen" becomes "Rechnung Aufrufen". The range check keeps the first byte of an umlaut
      // untouched, as changing it would break the UTF-8 sequence.
      if (!words.back().empty() && words.back()[0] >= 'a' && words.back()[0] <= 'z') words.back()[0] -= 32;
      for (std::size_t i = 0; i < words.size(); ++i) html += (i ? " " : "") + words[i];
      return html;
  }
  return std::string(text);
}

// Yields a call to the function that detail_page's script defines, such as showRechnung('4711',
// ''). The empty second argument makes that script leave out the "s" parameter. The id goes in as
// it is, so it must not contain an apostrophe or a backslash.
std::string default_onclick(std::string_view id) {
  return "showRechnung('" + std::string(id) + "', '')";
}

void append_button(std::string& html, const InvoiceButton& button) {
  // The wrapped form is written by one recursive call on a copy, and clearing the flag on that
  // copy is what ends the recursion. The button's own markup is the same as without the wrapper.
  if (button.grandchild) {
    html += "\n              <div class=\"invoice-action\">";
    InvoiceButton inner = button;
    inner.grandchild = false;
    append_button(html, inner);
    html += "\n              </div>";
    return;
  }
  // A given label_html wins over the label style and goes into the page as raw markup.
  auto label = [&](std::string_view text) { return button.label_html.value_or(label_html(text, button.label)); };
  // Stays empty when the attribute is omitted. Otherwise it begins with a space, so it can follow
  // a tag name or another attribute directly.
  std::string onclick;
  if (!button.omit_onclick) {
    onclick = " onclick=\"" + escape(button.onclick.value_or(default_onclick(button.id))) + "\"";
  }
  // Besides icon and label, the kinds differ in attribute order: onclick comes last for Final and
  // Other but first for Preliminary. A reader that relies on one order would miss some of the
  // buttons.
  switch (button.kind) {
    case InvoiceButton::Kind::Final:
      html += R"(
              <button type="button" class="remove-hover-effect mb-15 p-0")" + onclick + R"(>
                <i class="fas fa-envelope-open-text"></i>
                <span>)";
      html += label(kFinalLabel);
      html += "</span>\n              </button>";
      break;
    case InvoiceButton::Kind::Preliminary:
      html += "\n              <button" + onclick + R"( class="remove-hover-effect mb-15 p-0" type="button">
                <i class="preliminary-invoice-icon"><img src="/images/icons/rechnung-vorlaeufig.svg" alt=""></i>
                <span>)";
      html += label(kPreliminaryLabel);
      html += "</span>\n              </button>";
      break;
    case InvoiceButton::Kind::Other:
      html += R"(
              <button class="remove-hover-effect mb-15 p-0" type="button")" + onclick + R"(>
                <i class="fas fa-redo"></i>
                <span>)" + label(kReorderLabel) + R"(</span>
              </button>)";
      break;
  }
}

}  // namespace

// Leaves `icon` empty, which is how overview_page recognises a link with text.
PaginationLink PaginationLink::page(std::string href, std::size_t number, bool active) {
  PaginationLink link;
  link.href = std::move(href);
  link.label = std::to_string(number);
  link.active = active;
  return link;
}

// A disabled arrow keeps its href; the state shows up as a CSS class alone, so a reader that
// follows links without checking the class would not stop here.
PaginationLink PaginationLink::arrow(std::string href, std::string icon, bool disabled) {
  PaginationLink link;
  link.href = std::move(href);
  link.icon = std::move(icon);
  link.disabled = disabled;
  return link;
}

// Looks at input characters one by one, so the "&" of an entity just written is not escaped again.
// Text that is already escaped does change: "&amp;" becomes "&amp;amp;". UTF-8 sequences pass
// through unchanged, because their bytes never equal an ASCII character.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The names kundennr, kundenpasswort and DoLogin are what the portal's root path reads from the
// posted form, so a name changed here has to change there too.
std::string login_page(bool rejected) {
  std::string main = R"(    <div class="container login-container">
      <div class="row">
        <div class="col-12 col-md-6">
          <h1>Anmelden</h1>
)";
  if (rejected) {
    // The shop wraps the sentence over two source lines.
    main += R"(          <div class="warning-msg-box">
            <div class="waring-text">
              <ul class="warning-items">
                <li class="warning-item">)";
    main += kRejectionFirstSentence;
    main += "\n                  ";
    main += kRejectionSecondSentence;
    main += R"(</li>
              </ul>
            </div>
          </div>
)";
  }
  main += R"(          <form name="formLogin" method="post" action="/" class="login-form">
            <div class="form-group">
              <label for="kundennr">Kundennummer oder E-Mail-Adresse</label>
              <input type="text" class="form-control" id="kundennr" name="kundennr" autocomplete="username">
            </div>
            <div class="form-group">
              <label for="kundenpasswort">Passwort</label>
              <input class="form-control" name="kundenpasswort" type="password" id="kundenpasswort" autocomplete="current-password">
            </div>
            <input type="hidden" name="DoLogin" value="1">
            <input name="CurrentUrl" type="hidden" value="/">
            <button type="submit" class="btn btn-primary" name="kundenholensubmit">Anmelden</button>
            <a href="/passwort_vergessen.htm" class="forgot-link">Passwort vergessen?</a>
          </form>
        </div>
      </div>
    </div>
)";
  return layout("Anmelden", false, main);
}

std::string welcome_page() {
  std::string main = R"(    <div class="container account-container">
      <div class="row">
        <div class="col-12">
          <h1>Willkommen zurück</h1>
          <p>Hier finden Sie Ihre Bestellungen, Rechnungen und Adressen.</p>
          <a class="btn btn-primary" href="/konto_tracking.htm">Meine Bestellungen</a>
        </div>
      </div>
    </div>
)";
  return layout("Mein Konto", true, main);
}

// The pointers must not be null and need to stay valid only for the call, as what is needed from
// the orders is copied into the returned string. Choosing the orders and working out the link
// targets is the caller's job.
std::string overview_page(const std::vector<const Order*>& orders,
                          const std::vector<PaginationLink>& links, bool empty_result_block) {
  std::string main = R"(    <div class="tracking-order-container container">
      <div class="row">
        <div class="col-12">
          <h1 class="page-title">)";
  main += kOverviewHeading;
  main += R"(</h1>
          <form id="orderSearchForm" action="/konto_tracking.htm" method="POST" class="order-search">
            <input type="text" name="suche" placeholder="Auftragsnummer" class="form-control">
            <button type="submit" class="btn btn-secondary"><i class="fas fa-search"></i></button>
          </form>
          <div class="order-filter">
            <select name="zeitraum" class="custom-select" form="orderSearchForm">
              <option value="">Alle Bestellungen</option>
              <option value="30">Letzte 30 Tage</option>
              <option value="365">Letztes Jahr</option>
            </select>
          </div>
)";
  // With the flag off, an empty overview still has its heading and search form but no statement
  // that nothing was found.
  if (orders.empty() && empty_result_block) {
    main += R"(          <div class="mt-20 text-center">
            <h1>)";
    main += kEmptyHeading;
    main += R"(</h1>
            <p>)";
    main += kEmptySentence;
    main += R"(</p>
          </div>
)";
  }
  main += "        </div>\n      </div>\n";
  for (const Order* order : orders) {
    // The default is kDetailPath plus "?nId=" and the order's n_id, such as
    // /konto_tracking_detail.htm?nId=4711; detail_href replaces it as a whole. n_id is not
    // percent-encoded, merely HTML-escaped when the link is written.
    std::string href = order->detail_href.value_or(std::string(kDetailPath) + "?nId=" + order->n_id);
    main += R"(      <div class="tracking-order-body">
        <div class="row">
          <div class="col-md-6">)";
    append_order_pairs(main, *order);
    main += R"(
          </div>
          <div class="col-md-6">
            <div class="tracking-order-items row">
              <div class="col-4">
                <div class="order-label">Produkt</div>
                <div class="order-value">Druckauftrag</div>
              </div>)";
    // There are three outcomes: Absent drops the whole column, Shown prints label and value, and
    // otherwise the label stands there without a value element after it.
    if (order->status_entry != Order::StatusEntry::Absent) {
      main += R"(
              <div class="col-4">
                <div class="order-label">Auftragsstatus</div>)";
      if (order->status_entry == Order::StatusEntry::Shown) {
        main += "\n                <div class=\"order-value\">" + escape(order->status) + "</div>";
      }
      main += "\n              </div>";
    }
    main += R"(
              <div class="col-4">
                <div class="order-label">Versand</div>
                <div class="order-value">Standard</div>
              </div>
            </div>
            <div class="order-action-links">)";
    if (order->detail_link) {
      main += R"(
              <a class="btn btn-outline-primary" title=")";
      main += kDetailLinkTitle;
      main += "\" href=\"" + escape(href) + "\">Details</a>";
    }
    main += R"(
            </div>
          </div>
        </div>
      </div>
)";
  }
  if (!links.empty()) {
    main += R"(      <div class="tracking-order-pagination">
        <ul class="pagination justify-content-center">
)";
    for (const auto& link : links) {
      main += "          <li class=\"page-item\"><a";
      std::string classes = "page-link";
      if (link.disabled) classes += " disable-paginate";
      if (link.active) classes += " active";
      // The shop writes the class first on some links and last on others.
      if (link.icon.empty()) {
        main += " class=\"" + classes + "\" href=\"" + escape(link.href) + "\">" + escape(link.label);
      } else {
        // `icon` follows the "fas " prefix unescaped, so it has to be a plain class name.
        main += " href=\"" + escape(link.href) + "\" class=\"" + classes + "\"><i class=\"fas " +
                link.icon + "\"></i>";
      }
      main += "</a></li>\n";
    }
    main += "        </ul>\n      </div>\n";
  }
  main += "    </div>\n";
  return layout("Meine Bestellungen", true, main);
}

std::string detail_page(const Order& order) {
  std::string main = R"(    <div class="order-detail-container container">
      <div class="row">
        <div class="col-12">
          <a href="/konto_tracking.htm" class="back-link"><i class="fas fa-chevron-left"></i> Zurück zur Übersicht</a>
          <h1>Auftragsdetails</h1>
        </div>
      </div>
      <div class="row">
        <div class="col-md-6">)";
  append_order_pairs(main, order);
  main += R"(
        </div>
        <div class="col-md-6">
          <div class="order-status-box">
            <span class="order-label">Auftragsstatus</span>
            <b class="order-value">)";
  main += escape(order.status);
  main += R"(</b>
          </div>
          <div class="order-action-links mt-25">)";
  // The buttons keep the order of order.invoices. With an empty list, the print button below is
  // the only one left, and it has the same classes as an invoice button.
  for (const auto& button : order.invoices) append_button(main, button);
  // The "html" delimiter is needed because window.print() is followed by a quote, and that pair of
  // characters would end a plain raw string. The script opens the portal's invoice path with the
  // id in "j" and adds "s" only for a non-empty second argument.
  main += R"html(
              <button type="button" class="remove-hover-effect mb-15 p-0" onclick="window.print()">
                <i class="fas fa-print"></i>
                <span>Auftrag drucken</span>
              </button>
          </div>
        </div>
      </div>
    </div>
    <script>
      function showRechnung(j, s) {
        var url = '/auftrag_rechnung.htm?j=' + encodeURIComponent(j);
        if (s) { url += '&s=' + encodeURIComponent(s); }
        window.open(url, '_blank');
      }
    </script>
)html";
  return layout("Auftragsdetails", true, main);
}

std::string not_found_page(bool logged_in) {
  std::string main = R"(    <div class="container error-container">
      <h1>Seite nicht gefunden</h1>
      <p>Die angeforderte Seite existiert nicht.</p>
    </div>
)";
  return layout("Seite nicht gefunden", logged_in, main);
}

}  // namespace qvx::portal::pages

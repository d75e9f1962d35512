#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_downloader {

// Every failure of the portal client and of invoice discovery. The message is
// the sentence the user sees; transport details are dropped on conversion.
class VendorError {
 public:
  enum class Kind {
    ClientInitialization,
    CredentialsRejected,
    UnexpectedResponse,
    HttpStatus,
    Timeout,
    Network,
    UnsupportedRedirect,
    InvalidDateRange,
    InvalidYear,
    MalformedOrder,
    UnexpectedOrderSequence,
    UnsafeOrderLink,
    PaginationLoop,
    MissingInvoiceAction,
    UnrecognizedInvoiceAction,
    MalformedInvoiceAction,
    OrderDiscovery,
    UnsupportedInvoiceSessionArgument,
    UnsafeInvoiceLink,
    UnexpectedInvoiceContentType,
  };

  // For the variants without payload.
  explicit VendorError(Kind kind);
  // `reason` says, for the log only, why the HTTPS client could not be built.
  static VendorError client_initialization(std::string reason);
  static VendorError http_status(std::uint16_t status);
  static VendorError invalid_year(std::int32_t year);
  // `field` is one of the constant field names of the order overview, in
  // English: message() looks it up.
  static VendorError malformed_order(std::string_view field);
  static VendorError order_discovery(std::string order_number, std::string detail_url, VendorError source);

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }             // HttpStatus
  std::int32_t year() const { return year_; }                  // InvalidYear
  const std::string& reason() const { return text_; }          // ClientInitialization
  const std::string& field() const { return text_; }           // MalformedOrder
  const std::string& order_number() const { return text_; }    // OrderDiscovery
  const std::string& detail_url() const { return url_; }       // OrderDiscovery
  const VendorError& source() const { return *source_; }       // OrderDiscovery
  // Looks through any number of OrderDiscovery wrappers.
  const VendorError& innermost() const;

  std::string message() const;
  // The code the log records for this failure (that of the source for OrderDiscovery).
  std::string_view log_code() const;
  // The status of an HttpStatus failure, looking through OrderDiscovery wrappers.
  std::optional<std::uint16_t> logged_http_status() const;
  // The reason a ClientInitialization failure carries, looking through
  // OrderDiscovery wrappers; nothing for every other kind, or without one.
  std::optional<std::string> logged_reason() const;
  // The order number of an OrderDiscovery failure, made fit for a log field.
  std::optional<std::string> logged_order_number() const;

  friend bool operator==(const VendorError& a, const VendorError& b);

 private:
  Kind kind_;
  std::uint16_t status_ = 0;
  std::int32_t year_ = 0;
  std::string text_;
  std::string url_;
  std::shared_ptr<const VendorError> source_;
};

}  // namespace quorvane_downloader

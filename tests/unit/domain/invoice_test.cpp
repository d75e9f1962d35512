/*
 * Pins down which texts count as an invoice number: digits, one ASCII hyphen, digits. Blanks,
 * letters, a second hyphen or an en dash disqualify.
 */
#include "invoice.h"

#include <gtest/gtest.h>

namespace quorvane_downloader {
namespace {

TEST(InvoiceNumberTest, IsDigitsHyphenDigits) {
  for (const char* good : {"12345-1", "0-0", "1-23456789"}) EXPECT_TRUE(is_recognized_invoice_number(good)) << good;
  for (const char* bad : {"", "12345", "-1", "12345-", "1-2-3", "12a-3", "12-3a", " 1-2", "1-2 ", "1–2", "-"}) {
    EXPECT_FALSE(is_recognized_invoice_number(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvane_downloader

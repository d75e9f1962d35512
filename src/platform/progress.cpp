/*
 * Fills progress templates with the current state and draws them over one terminal line.
 * render_progress builds the text, and draw_line fits it to the terminal and writes it in place.
 * The spinner redraws from its own thread, with a mutex around its frame, finished flag and
 * output, while the bar draws on its caller's thread without a lock. Both clear their line once,
 * at the latest in the destructor.
 */
#include "platform/progress.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "platform/ascii.h"
#include "platform/fd.h"
#include "platform/terminal.h"

namespace quorvane_downloader::platform {

namespace {

constexpr auto kSpinnerInterval = std::chrono::milliseconds(100);
constexpr std::array<std::string_view, 10> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view kBarKey = "bar";
constexpr std::string_view kResetStyle = "\x1b[0m";
constexpr std::string_view kClearLine = "\r\x1b[K";

struct NamedColour {
  std::string_view name;
  std::string_view sequence;
};
constexpr std::array<NamedColour, 8> kColours = {{
    {"black", "\x1b[30m"},
    {"red", "\x1b[31m"},
    {"green", "\x1b[32m"},
    {"yellow", "\x1b[33m"},
    {"blue", "\x1b[34m"},
    {"magenta", "\x1b[35m"},
    {"cyan", "\x1b[36m"},
    {"white", "\x1b[37m"},
}};

// An unknown name gives an empty sequence, which render_bar takes as no style, so no reset follows
// either.
std::string_view colour(std::string_view name) {
  for (const auto& entry : kColours) {
    if (entry.name == name) return entry.sequence;
  }
  return {};
}

struct BarFormat {
  std::size_t width = 0;
  std::string_view filled_style;
  std::string_view empty_style;
};

// "WIDTH.FILLED/EMPTY"; the colours are optional.
std::optional<BarFormat> parse_bar_format(std::string_view format) {
  BarFormat bar;
  std::size_t dot = format.find('.');
  std::string_view width = format.substr(0, dot);
  const auto columns = ascii::parse_digits(width, 1, 4);
  if (!columns) return std::nullopt;
  bar.width = *columns;
  if (dot != std::string_view::npos) {
    std::string_view styles = format.substr(dot + 1);
    // Without a slash the whole rest names the filled colour: "20.green" leaves the empty part
    // unstyled.
    std::size_t slash = styles.find('/');
    bar.filled_style = colour(styles.substr(0, slash));
    if (slash != std::string_view::npos) bar.empty_style = colour(styles.substr(slash + 1));
  }
  return bar;
}

std::string render_bar(const BarFormat& format, std::uint64_t position, std::uint64_t length) {
  // An empty job counts as done, so its bar is full rather than empty forever.
  double fraction = length == 0 ? 1.0 : std::min(1.0, static_cast<double>(position) / static_cast<double>(length));
  auto filled = static_cast<std::size_t>(fraction * static_cast<double>(format.width));
  filled = std::min(filled, format.width);
  // The head takes one column of its own once there is progress, until the bar is full. At width
  // 10, 3 of 4 gives 7.5, cut to 7 filled, then 1 head and 2 empty.
  std::size_t head = fraction > 0.0 && filled < format.width ? 1 : 0;
  std::size_t empty = format.width - filled - head;

  std::string out;
  out += format.filled_style;
  for (std::size_t i = 0; i < filled; ++i) out += kBarProgressChars[0];
  if (head) out += kBarProgressChars[1];
  if (!format.filled_style.empty()) out += kResetStyle;
  out += format.empty_style;
  for (std::size_t i = 0; i < empty; ++i) out += kBarProgressChars[2];
  if (!format.empty_style.empty()) out += kResetStyle;
  return out;
}

void draw_line(int fd, std::string_view line) {
  // The width is asked for on each draw. 80 columns leave 79 for the line; widths of 0 and 1 both
  // give 1, so the subtraction cannot wrap around.
  std::size_t width = terminal_width(fd);
  std::string out(kClearLine);
  // A line that wrapped could no longer be overwritten with a carriage return.
  out += fit_to_width(line, width > 1 ? width - 1 : 1);
  out += "\x1b[K";
  write_all(fd, out);
}

}  // namespace

std::string render_progress(std::string_view template_text, std::uint64_t position, std::uint64_t length,
                            std::string_view spinner_frame) {
  std::string out;
  while (!template_text.empty()) {
    std::size_t open = template_text.find('{');
    // With no opening brace, close takes the same npos, so one test below copies the rest
    // unchanged for either missing brace.
    std::size_t close = open == std::string_view::npos ? open : template_text.find('}', open);
    if (close == std::string_view::npos) {
      out += template_text;
      break;
    }
    out += template_text.substr(0, open);
    std::string_view placeholder = template_text.substr(open + 1, close - open - 1);
    template_text.remove_prefix(close + 1);

    std::string_view name = placeholder.substr(0, placeholder.find(':'));
    // "bar:20.green" splits into "bar" and "20.green". Without a colon, name is the whole
    // placeholder and substr past its end would throw, hence the size test.
    std::string_view format = name.size() < placeholder.size() ? placeholder.substr(name.size() + 1) : std::string_view{};
    if (name == "spinner") {
      out += spinner_frame;
    } else if (name == "pos") {
      out += std::to_string(position);
    } else if (name == "len") {
      out += std::to_string(length);
    } else if (name == kBarKey) {
      if (auto bar = parse_bar_format(format)) out += render_bar(*bar, position, length);
    } else {
      // Unknown placeholders go back in with their braces.
      out += '{';
      out += placeholder;
      out += '}';
    }
  }
  return out;
}

Spinner::Spinner(std::string template_text, int output_fd)
    : template_(std::move(template_text)), fd_(output_fd), drawing_(isatty(output_fd) == 1) {
  // Off a terminal no thread starts, which is why finish_and_clear checks joinable.
  if (!drawing_) return;
  {
    std::lock_guard lock(mutex_);
    draw_locked();
  }
  ticker_ = std::thread([this] { tick_loop(); });
}

Spinner::~Spinner() { finish_and_clear(); }

// The caller must hold mutex_. The frame count keeps growing and wraps by remainder: frame 12
// shows entry 2 of the ten.
void Spinner::draw_locked() {
  draw_line(fd_, render_progress(template_, 0, 0, kSpinnerFrames[frame_ % kSpinnerFrames.size()]));
}

void Spinner::tick_loop() {
  std::unique_lock lock(mutex_);
  while (!finished_) {
    // The wait releases the mutex, so finish_and_clear can get in. It returns true once finished_
    // is set; a timeout returns false and draws the next frame.
    if (wake_.wait_for(lock, kSpinnerInterval, [this] { return finished_; })) break;
    ++frame_;
    draw_locked();
  }
}

void Spinner::finish_and_clear() {
  {
    // Setting the flag and clearing the line under one lock keeps a tick from drawing after the
    // clear.
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    if (drawing_) write_all(fd_, kClearLine);
  }
  // The lock is released by now: the ticker needs it to leave its wait, so joining while holding
  // it would deadlock.
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

Bar::Bar(std::string template_text, std::uint64_t length, int output_fd)
    : template_(std::move(template_text)), length_(length), fd_(output_fd), drawing_(isatty(output_fd) == 1) {
  draw();
}

Bar::~Bar() { finish_and_clear(); }

void Bar::set_position(std::uint64_t position) {
  if (finished_) return;
  // Capped so that the count shown cannot pass the length: 12 of 10 shows 10.
  position_ = std::min(position, length_);
  draw();
}

void Bar::draw() {
  if (drawing_) draw_line(fd_, render_progress(template_, position_, length_, {}));
}

void Bar::finish_and_clear() {
  if (finished_) return;
  // Also stops later set_position calls from drawing the line again.
  finished_ = true;
  if (drawing_) write_all(fd_, kClearLine);
}

}  // namespace quorvane_downloader::platform

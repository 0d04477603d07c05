/*
 * Turns "#rrggbb" strings into COLORREFs and builds the two colour schemes the view paints with:
 * product_colours from the palette constants of look.h, and contrast_colours from the system
 * colours that contrast_theme reads while a high-contrast theme is on. colours_for picks one of
 * the two from contrast_theme's result, and ink_of with ColourScheme::ink turns a line's Tone into
 * its text and background pair.
 */
#include <windows.h>

#include "unified_launcher/look.h"
#include "unified_launcher/win/win32_colours.h"

namespace unified_launcher::windows {

namespace {

// One colour in every state, with the border in the background's colour.
ButtonScheme flat(std::uint32_t back, std::uint32_t fore, std::uint32_t focus_edge) {
  // The border takes the background colour, so it shows only where a focus_edge replaces it.
  const ButtonColours colours{back, fore, back};
  return {colours, colours, colours, focus_edge};
}

}  // namespace

std::uint32_t colour_ref(std::string_view hex) {
  // Any character that is not a hex digit counts as 0, so "#zz0000" also gives black.
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return 0;
  };
  // Anything but exactly seven characters starting with '#' is black. For example, "#1a2B3c" gives
  // the bytes 26, 43 and 60, returned as RGB(26, 43, 60), that is 0x003c2b1a.
  if (hex.size() != 7 || hex[0] != '#') {
    return RGB(0, 0, 0);
  }
  const auto byte = [&](std::size_t at) {
    return static_cast<BYTE>(nibble(hex[at]) * 16 + nibble(hex[at + 1]));
  };
  return RGB(byte(1), byte(3), byte(5));
}

std::optional<SystemColours> contrast_theme() {
  HIGHCONTRASTW contrast{};
  // cbSize must be set before the call. A failed call is treated the same as a theme that is off.
  contrast.cbSize = sizeof contrast;
  if (!SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0) ||
      (contrast.dwFlags & HCF_HIGHCONTRASTON) == 0) {
    return std::nullopt;
  }
  return SystemColours{.window = GetSysColor(COLOR_WINDOW),
                       .window_text = GetSysColor(COLOR_WINDOWTEXT),
                       .highlight = GetSysColor(COLOR_HIGHLIGHT),
                       .highlight_text = GetSysColor(COLOR_HIGHLIGHTTEXT),
                       .button_face = GetSysColor(COLOR_BTNFACE),
                       .button_text = GetSysColor(COLOR_BTNTEXT),
                       .gray_text = GetSysColor(COLOR_GRAYTEXT),
                       .hot_light = GetSysColor(COLOR_HOTLIGHT)};
}

Ink ink_of(Tone tone) {
  // Tone::text, and any value not listed, falls through to Ink::text.
  switch (tone) {
    case Tone::muted:
      return Ink::muted;
    case Tone::gold:
      return Ink::progress;
    case Tone::green:
      return Ink::success;
    case Tone::red:
      return Ink::error;
    case Tone::text:
      break;
  }
  return Ink::text;
}

const TextColours& ColourScheme::ink(Ink kind) const {
  // Ink::text and any value not listed fall through to the plain text pair.
  switch (kind) {
    case Ink::heading:
      return heading;
    case Ink::muted:
      return muted;
    case Ink::progress:
      return progress;
    case Ink::success:
      return success;
    case Ink::error:
      return error;
    case Ink::text:
      break;
  }
  return text;
}

ColourScheme product_colours() {
  const auto c = [](std::string_view hex) { return colour_ref(hex); };
  const std::uint32_t bg = c(COLORS.bg);
  const std::uint32_t panel = c(COLORS.panel);
  const std::uint32_t gold = c(COLORS.gold);
  const std::uint32_t open_text = c(OPEN_BUTTON_TEXT);
  ColourScheme s;
  s.window = bg;
  s.heading = {gold, bg};
  s.text = {c(COLORS.text), bg};
  s.muted = {c(COLORS.muted), bg};
  s.progress = {gold, bg};
  s.success = {c(COLORS.green), bg};
  s.error = {c(COLORS.red), bg};
  s.field = {c(COLORS.text), panel};
  s.field_disabled_text = c(COLORS.muted);
  s.field_edge = panel;
  s.arrow = gold;
  s.chosen_entry = {open_text, gold};
  s.focus_edge = gold;
  // Each state's border equals its background, so the open button shows no edge until the keyboard
  // focus draws one in open_text.
  s.open_button = {.normal = {gold, open_text, gold},
                   .active = {c(OPEN_BUTTON_ACTIVE), open_text, c(OPEN_BUTTON_ACTIVE)},
                   .disabled = {c(OPEN_BUTTON_DISABLED), open_text, c(OPEN_BUTTON_DISABLED)},
                   .focus_edge = open_text};
  // A disabled panel button keeps the panel background and only dims its text to muted.
  s.panel_button = {.normal = {panel, c(COLORS.text), panel},
                    .active = {c(PANEL_ACTIVE), c(COLORS.text), c(PANEL_ACTIVE)},
                    .disabled = {panel, c(COLORS.muted), panel},
                    .focus_edge = gold};
  s.link_button = flat(bg, gold, gold);
  s.check_text = c(COLORS.muted);
  s.check_hot_text = c(COLORS.text);
  s.check_disabled_text = c(COLORS.muted);
  s.check_edge = c(COLORS.muted);
  s.check_fill = panel;
  s.check_tick = gold;
  s.progress_bar = gold;
  s.progress_trough = panel;
  return s;
}

ColourScheme contrast_colours(const SystemColours& system) {
  // Heading, text and muted all share these page colours, so in a contrast theme only progress,
  // success and error are told apart by colour.
  const TextColours page{system.window_text, system.window};
  const TextColours highlighted{system.highlight_text, system.highlight};
  // Normal and disabled buttons are edged in their text colour, so they stand out even where
  // button_face matches the window. The active state's border matches its highlight background.
  const ButtonScheme button{.normal = {system.button_face, system.button_text, system.button_text},
                            .active = {system.highlight, system.highlight_text, system.highlight},
                            .disabled = {system.button_face, system.gray_text, system.gray_text},
                            .focus_edge = system.highlight};
  ColourScheme s;
  s.window = system.window;
  s.heading = page;
  s.text = page;
  s.muted = page;
  s.progress = {system.gray_text, system.window};
  s.success = {system.hot_light, system.window};
  s.error = highlighted;
  s.field = page;
  s.field_disabled_text = system.gray_text;
  s.field_edge = system.window_text;
  s.arrow = system.window_text;
  s.chosen_entry = highlighted;
  s.focus_edge = system.highlight;
  s.open_button = button;
  s.panel_button = button;
  s.link_button = flat(system.window, system.hot_light, system.highlight);
  // flat gives every state the same colours, so the disabled state's text is dimmed here
  // afterwards.
  s.link_button.disabled.fore = system.gray_text;
  s.check_text = system.window_text;
  s.check_hot_text = system.window_text;
  s.check_disabled_text = system.gray_text;
  s.check_edge = system.window_text;
  s.check_fill = system.window;
  s.check_tick = system.window_text;
  s.progress_bar = system.highlight;
  s.progress_trough = system.window;
  // The trough is the window colour, so without an edge the bar's extent would not show against
  // the page.
  s.edged_progress = true;
  return s;
}

ColourScheme colours_for(const std::optional<SystemColours>& system) {
  // Any engaged optional selects the contrast scheme; only nullopt gives the product's scheme.
  return system ? contrast_colours(*system) : product_colours();
}

}  // namespace unified_launcher::windows

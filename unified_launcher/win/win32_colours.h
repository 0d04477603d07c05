// The colours the Win32 view paints with, by what it paints: the product's palette (look.h),
// or with a contrast theme on, the system's colours only (GetSysColor), so that the user's
// theme decides every pixel. The texts are fixed, so in both schemes colour alone tells a
// text's kind apart:
//
//   kind of text or part        product                 contrast theme
//   labels, neutral lines       `text`, `muted` on `bg` COLOR_WINDOWTEXT on COLOR_WINDOW
//   work in progress            `gold` on `bg`          COLOR_GRAYTEXT on COLOR_WINDOW
//   success                     `green` on `bg`         COLOR_HOTLIGHT on COLOR_WINDOW
//   error                       `red` on `bg`           COLOR_HIGHLIGHTTEXT on COLOR_HIGHLIGHT
//   entries, drop-down          `text` on `panel`       COLOR_WINDOWTEXT on COLOR_WINDOW, edged
//   buttons                     their own (below)       COLOR_BTNTEXT on COLOR_BTNFACE, edged
//   the account link            `gold` on `bg`          COLOR_HOTLIGHT on COLOR_WINDOW
//   a button under the pointer  a lighter background    COLOR_HIGHLIGHTTEXT on COLOR_HIGHLIGHT
//   the chosen list entry       "#131820" on `gold`     COLOR_HIGHLIGHTTEXT on COLOR_HIGHLIGHT
//   progress bar                `gold` on `panel`       COLOR_HIGHLIGHT on COLOR_WINDOW, edged
//   disabled text               `muted`                 COLOR_GRAYTEXT
//   keyboard focus border       `gold`                  COLOR_HIGHLIGHT
//
// A work-in-progress text shows while the window is busy and its controls are disabled, so it
// takes the colour of inactive text. Windows only; free of <windows.h>.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "unified_launcher/launcher_view.h"

namespace unified_launcher::windows {

// "#rrggbb" as a COLORREF (0x00bbggrr); black for anything else.
std::uint32_t colour_ref(std::string_view hex);

// The system's colours that a contrast theme sets, as COLORREFs.
struct SystemColours {
  std::uint32_t window = 0;          // COLOR_WINDOW
  std::uint32_t window_text = 0;     // COLOR_WINDOWTEXT
  std::uint32_t highlight = 0;       // COLOR_HIGHLIGHT
  std::uint32_t highlight_text = 0;  // COLOR_HIGHLIGHTTEXT
  std::uint32_t button_face = 0;     // COLOR_BTNFACE
  std::uint32_t button_text = 0;     // COLOR_BTNTEXT
  std::uint32_t gray_text = 0;       // COLOR_GRAYTEXT
  std::uint32_t hot_light = 0;       // COLOR_HOTLIGHT
};

// The system's colours when a contrast theme is on (SPI_GETHIGHCONTRAST reports
// HCF_HIGHCONTRASTON), read now; nothing otherwise.
std::optional<SystemColours> contrast_theme();

// A text's colour and the background it sits on.
struct TextColours {
  std::uint32_t fore = 0;
  std::uint32_t back = 0;
  bool operator==(const TextColours&) const = default;
};

// The kinds of text of the labels and lines: the title and the section label, and the meanings
// of Tone (the other fixed labels are `text`).
enum class Ink { heading, text, muted, progress, success, error };
Ink ink_of(Tone tone);

struct ButtonColours {
  std::uint32_t back = 0;
  std::uint32_t fore = 0;
  std::uint32_t edge = 0;  // the one-pixel border
  bool operator==(const ButtonColours&) const = default;
};

// A flat button's colours in each state; the keyboard focus changes only the border.
struct ButtonScheme {
  ButtonColours normal;
  ButtonColours active;  // pressed, or under the pointer
  ButtonColours disabled;
  std::uint32_t focus_edge = 0;
};

struct ColourScheme {
  std::uint32_t window = 0;  // the window's background, behind every label and line
  TextColours heading;
  TextColours text;
  TextColours muted;
  TextColours progress;
  TextColours success;
  TextColours error;
  // The entries, the drop-down's closed field and its list: text and background; the text of
  // a disabled one; their border without the focus; the drop-down's arrow; the chosen entry of
  // the list.
  TextColours field;
  std::uint32_t field_disabled_text = 0;
  std::uint32_t field_edge = 0;
  std::uint32_t arrow = 0;
  TextColours chosen_entry;
  // The border of an entry, of the drop-down and of the remember box's indicator with the
  // keyboard focus (the buttons have their own).
  std::uint32_t focus_edge = 0;
  // The open button, the panel buttons (refresh, switch) and the link-style account button.
  ButtonScheme open_button;
  ButtonScheme panel_button;
  ButtonScheme link_button;
  // The remember box on `window`: its text, under the pointer and while disabled; its
  // indicator's border, its fill when ticked (`window` when not) and the tick.
  std::uint32_t check_text = 0;
  std::uint32_t check_hot_text = 0;
  std::uint32_t check_disabled_text = 0;
  std::uint32_t check_edge = 0;
  std::uint32_t check_fill = 0;
  std::uint32_t check_tick = 0;
  std::uint32_t progress_bar = 0;
  std::uint32_t progress_trough = 0;
  // A contrast theme's page and controls may share one colour: its progress bar is edged.
  bool edged_progress = false;

  const TextColours& ink(Ink kind) const;
};

// The product's palette. Its open button is `gold` ("#ffc766" when active) with "#131820"
// text and a border of that colour with the keyboard focus; its panel buttons are `panel` with
// `text` (`muted` when disabled); its account button is `gold` on `bg` in every state. Both
// others show the focus with a `gold` border.
ColourScheme product_colours();
// A contrast theme's, from its system colours alone.
ColourScheme contrast_colours(const SystemColours& system);
// The contrast theme's scheme when `system` holds its colours, the product's otherwise.
ColourScheme colours_for(const std::optional<SystemColours>& system);

}  // namespace unified_launcher::windows

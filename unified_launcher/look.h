// The window's look, shared by every view: the palette, the font, the sizes and the texts of
// the fixed widgets. Toolkit-independent; the views turn these into widgets.
#pragma once

#include <string_view>

namespace unified_launcher {

// The palette COLORS, as "#rrggbb".
struct Palette {
  std::string_view bg;
  std::string_view panel;
  std::string_view text;
  std::string_view muted;
  std::string_view gold;
  std::string_view green;
  std::string_view red;
};

inline constexpr Palette COLORS = {
    .bg = "#0b1018",
    .panel = "#141e2b",
    .text = "#edf3fc",
    .muted = "#9caec4",
    .gold = "#efad32",
    .green = "#4cd99a",
    .red = "#ff8992",
};

// The open button's own two colours.
inline constexpr std::string_view OPEN_BUTTON_TEXT = "#131820";
inline constexpr std::string_view OPEN_BUTTON_ACTIVE = "#ffc766";
// The open button while disabled, and the `panel` buttons (refresh, switch) when active.
inline constexpr std::string_view OPEN_BUTTON_DISABLED = "#8f6a25";
inline constexpr std::string_view PANEL_ACTIVE = "#1f2c3e";

// The window's font family. Where it is missing (Linux), the views map it to a close
// relative so that the layout is the same on every machine.
inline constexpr std::string_view FONT_FAMILY = "Segoe UI";
inline constexpr std::string_view FONT_SUBSTITUTE = "Open Sans";

inline constexpr int WINDOW_WIDTH = 540;
inline constexpr int WINDOW_HEIGHT = 650;
inline constexpr int MIN_WINDOW_WIDTH = 500;
inline constexpr int MIN_WINDOW_HEIGHT = 620;

// Inner spacing of the column: left and right, top and bottom.
inline constexpr int COLUMN_PAD_X = 28;
inline constexpr int COLUMN_PAD_Y = 16;

// Where the description, status and session lines wrap, in pixels.
inline constexpr int WRAP_WIDTH = 470;

// One step of the busy animation of the progress bar, in milliseconds.
inline constexpr int PROGRESS_STEP_MS = 15;

// The column's widgets, top to bottom. `server_row` holds the drop-down and, at its right end,
// the refresh button.
enum class ColumnWidget {
  title,
  tagline,
  server_label,
  server_row,
  description,
  email_label,
  email,
  password_label,
  password,
  remember_check,
  open_button,
  progress,
  status,
  session_label,
  clear_button,
  account_button,
};

// How a widget sits in the column: at its natural width at the left edge, stretched across
// the column, or stretched but wrapping its lines at WRAP_WIDTH.
enum class Placement { left, full_width, wrapped };

// A font of the window: "Segoe UI" at `points`; 0 points means the toolkit's default font.
struct FontStyle {
  int points = 0;
  bool bold = false;
};

// One line of the layout table: spacing outside the widget, above and below, in pixels at
// 96 DPI; where it sits; its font.
struct ColumnEntry {
  ColumnWidget widget;
  int above;
  int below;
  Placement placement;
  FontStyle font;
};

inline constexpr ColumnEntry COLUMN_LAYOUT[] = {
    {ColumnWidget::title, 0, 0, Placement::left, {26, true}},
    {ColumnWidget::tagline, 1, 12, Placement::left, {11, false}},
    {ColumnWidget::server_label, 0, 0, Placement::left, {9, true}},
    {ColumnWidget::server_row, 6, 0, Placement::full_width, {11, false}},
    {ColumnWidget::description, 6, 12, Placement::wrapped, {10, false}},
    {ColumnWidget::email_label, 0, 0, Placement::left, {10, false}},
    {ColumnWidget::email, 4, 10, Placement::full_width, {11, false}},
    {ColumnWidget::password_label, 0, 0, Placement::left, {10, false}},
    {ColumnWidget::password, 4, 6, Placement::full_width, {11, false}},
    {ColumnWidget::remember_check, 0, 8, Placement::full_width, {}},
    {ColumnWidget::open_button, 0, 0, Placement::full_width, {11, true}},
    {ColumnWidget::progress, 8, 5, Placement::full_width, {}},
    {ColumnWidget::status, 0, 0, Placement::wrapped, {10, false}},
    {ColumnWidget::session_label, 6, 7, Placement::wrapped, {9, false}},
    {ColumnWidget::clear_button, 0, 0, Placement::full_width, {}},
    {ColumnWidget::account_button, 5, 0, Placement::full_width, {}},
};

// Spacing inside the widgets, in pixels at 96 DPI: around the drop-down's text; left and
// right, above and below the refresh button's caption; above and below the text of the
// entries, of the open button, of the switch button and of the account button.
inline constexpr int SELECTOR_PAD = 8;
inline constexpr int REFRESH_PAD_X = 9;
inline constexpr int REFRESH_PAD_Y = 6;
inline constexpr int ENTRY_PAD_Y = 7;
inline constexpr int OPEN_PAD_Y = 9;
inline constexpr int CLEAR_PAD_Y = 6;
inline constexpr int ACCOUNT_PAD_Y = 6;
// Between the drop-down and the refresh button.
inline constexpr int SERVER_ROW_GAP = 8;
// The progress bar's thickness.
inline constexpr int PROGRESS_HEIGHT = 10;

// Fixed texts of the column, top to bottom.
inline constexpr std::string_view TITLE_TEXT = "KESTRUN";
inline constexpr std::string_view TAGLINE_TEXT = "Uma conta. Seus bots e servidores.";
inline constexpr std::string_view SERVER_LABEL_TEXT = "SERVIDOR";
inline constexpr std::string_view REFRESH_TEXT = "Atualizar lista";
inline constexpr std::string_view EMAIL_LABEL_TEXT = "E-mail";
inline constexpr std::string_view PASSWORD_LABEL_TEXT = "Senha";
inline constexpr std::string_view REMEMBER_TEXT = "Manter conectado neste computador";
inline constexpr std::string_view CLEAR_TEXT = "TROCAR CONTA";
inline constexpr std::string_view ACCOUNT_TEXT = "Gerenciar conta Kestrun";
// Each character of the password field is shown as U+25CF BLACK CIRCLE.
inline constexpr char32_t PASSWORD_MASK_CHARACTER = U'\u25CF';

// Initial texts of the lines that the window changes later.
inline constexpr std::string_view INITIAL_DESCRIPTION = "Carregando servidores disponíveis...";
inline constexpr std::string_view INITIAL_STATUS = "Carregando servidores...";
inline constexpr std::string_view INITIAL_OPEN_CAPTION = "ABRIR BOT";
inline constexpr std::string_view INITIAL_SESSION = "Entre com sua conta Kestrun.";

}  // namespace unified_launcher

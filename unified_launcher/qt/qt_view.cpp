/*
 * Builds and drives the launcher's Qt window. The constructor makes a bare window with the
 * palette, bind attaches the LauncherInput and the close handler, and build creates the widgets in
 * the order of COLUMN_LAYOUT and connects their signals to that input. After that the setters
 * change texts, colours, enablement, selection and progress; each one checks its widget first, so
 * calls before build or after destroy do nothing. Three subclasses paint what style sheets cannot:
 * the drop-down arrow, the remember box and the busy bar. Single-shot timers are kept by id in
 * timers_ so they can be cancelled, and deleting the window takes every child widget and timer
 * with it.
 */
#include "unified_launcher/qt/qt_view.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QDesktopServices>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "kestrun_unified/platform/os.h"
#include "unified_launcher/look.h"

namespace unified_launcher {
namespace {

// Passes the length explicitly, so the view need not end in a null; the UTF-8 decoding keeps
// accented texts such as "disponíveis" intact.
QString qt_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// QColor parses the palette's "#rrggbb" strings by name, e.g. "#efad32" for gold.
QColor colour(std::string_view hex) {
  return QColor(qt_text(hex));
}

// Tone::text, and any value not listed, falls through to COLORS.text.
QColor tone_colour(Tone tone) {
  switch (tone) {
    case Tone::muted:
      return colour(COLORS.muted);
    case Tone::gold:
      return colour(COLORS.gold);
    case Tone::green:
      return colour(COLORS.green);
    case Tone::red:
      return colour(COLORS.red);
    case Tone::text:
      break;
  }
  return colour(COLORS.text);
}

QFont window_font(int points, bool bold = false) {
  QFont font(qt_text(FONT_FAMILY), points);
  font.setBold(bold);
  return font;
}

// Entries whose font is {} (remember, progress, clear, account) never reach this; build_widget
// leaves those widgets on the toolkit's default font.
QFont window_font(const FontStyle& style) {
  return window_font(style.points, style.bold);
}

// Only WindowText changes, which is the role a QLabel draws its text with; the other roles of the
// widget's palette are kept.
void set_text_colour(QWidget* widget, const QColor& text_colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, text_colour);
  widget->setPalette(palette);
}

// The style sheets draw a one-pixel border inside every field and button; the layout table's
// inner spacing includes it.
constexpr int BORDER = 1;
// What the layout table leaves to the view: the spacing at the left and right of the entries'
// text and of the buttons' captions (but the refresh button's), inside the border.
constexpr int TEXT_PAD_X = 5;

// Fills `templ`'s "{name}" slots with the palette's colours and the layout table's inner
// spacing (less the border).
QString style_sheet(QString templ) {
  // Slots include their braces, so "{panel}" never matches inside "{panel_active}".
  const std::pair<const char*, std::string_view> colours[] = {
      {"{bg}", COLORS.bg},
      {"{panel}", COLORS.panel},
      {"{text}", COLORS.text},
      {"{muted}", COLORS.muted},
      {"{gold}", COLORS.gold},
      {"{open_text}", OPEN_BUTTON_TEXT},
      {"{open_active}", OPEN_BUTTON_ACTIVE},
      {"{open_disabled}", OPEN_BUTTON_DISABLED},
      {"{panel_active}", PANEL_ACTIVE},
  };
  // Replaces every occurrence of each slot, e.g. each "{gold}" becomes "#efad32".
  for (const auto& [slot, value] : colours) {
    templ.replace(QLatin1String(slot), qt_text(value));
  }
  // The style sheets' 1px border already counts toward the table's spacing, so it is taken off:
  // ENTRY_PAD_Y 7 becomes a 6px padding. TEXT_PAD_X lies inside the border and stays as it is.
  const std::pair<const char*, int> spacings[] = {
      {"{selector_pad}", SELECTOR_PAD - BORDER},   {"{refresh_pad_x}", REFRESH_PAD_X - BORDER},
      {"{refresh_pad_y}", REFRESH_PAD_Y - BORDER}, {"{entry_pad_y}", ENTRY_PAD_Y - BORDER},
      {"{open_pad_y}", OPEN_PAD_Y - BORDER},       {"{clear_pad_y}", CLEAR_PAD_Y - BORDER},
      {"{account_pad_y}", ACCOUNT_PAD_Y - BORDER}, {"{text_pad_x}", TEXT_PAD_X},
  };
  for (const auto& [slot, value] : spacings) {
    templ.replace(QLatin1String(slot), QString::number(value));
  }
  return templ;
}

// The window's close button asks the launcher to close; the launcher destroys the window
// itself, so the toolkit's own close is refused.
class LauncherWindow final : public QMainWindow {
 public:
  // Set by bind; left empty, a close request does nothing at all.
  std::function<void()> on_close;

 protected:
  // Ignoring the event keeps the window open; on_close then leaves the decision, and the
  // destruction, to the launcher.
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (on_close) {
      on_close();
    }
  }
};

// The drop-down, with its arrow painted in gold (style sheets cannot colour the arrow).
class SelectorBox final : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  // The base paints the box first; the style sheet has shrunk its own arrow to 0x0, and the
  // triangle is then drawn over the arrow's sub-control rectangle.
  void paintEvent(QPaintEvent* event) override {
    QComboBox::paintEvent(event);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect arrow =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this);
    const QPointF centre = QRectF(arrow).center();
    QPainterPath triangle;
    // A downward triangle 10px wide and 6px tall: its top edge lies 2.5px above the centre and its
    // tip 3.5px below.
    triangle.moveTo(centre.x() - 5, centre.y() - 2.5);
    triangle.lineTo(centre.x() + 5, centre.y() - 2.5);
    triangle.lineTo(centre.x(), centre.y() + 3.5);
    triangle.closeSubpath();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(triangle, colour(COLORS.gold));
  }
};

// The remember box: `muted` text on `bg` (`text` while the pointer is over it), and an
// indicator outlined in `muted`, filled with `panel` and ticked in `gold` when checked; the
// outline turns `gold` with the keyboard focus.
class RememberBox final : public QCheckBox {
 public:
  // WA_Hover makes entering and leaving the box repaint it, which paintEvent needs for underMouse
  // to take effect.
  RememberBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    setAttribute(Qt::WA_Hover);
  }

 protected:
  // Paints every part itself and never calls the base, so neither the style's nor any style
  // sheet's look shows through.
  void paintEvent(QPaintEvent*) override {
    QStyleOptionButton option;
    initStyleOption(&option);
    // The indicator is shrunk by 1px on each side, and the outline is drawn on half pixels so the
    // 1px pen falls on whole pixels.
    const QRect indicator =
        style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this).adjusted(1, 1, -1, -1);
    const QRect contents = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), colour(COLORS.bg));
    painter.setPen(QPen(colour(hasFocus() ? COLORS.gold : COLORS.muted), 1));
    painter.setBrush(colour(isChecked() ? COLORS.panel : COLORS.bg));
    painter.drawRect(QRectF(indicator).adjusted(0.5, 0.5, -0.5, -0.5));
    if (isChecked()) {
      const QRectF box(indicator);
      QPainterPath tick;
      // The tick points are fractions of the box: in a 10px box they are (2.2, 5.2), (4.2, 7.2)
      // and (7.8, 3.0) from its top-left corner.
      tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
      tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
      tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.30);
      painter.setPen(QPen(colour(COLORS.gold), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(tick);
    }
    // A disabled box stays muted even while the pointer is over it.
    const bool active = isEnabled() && underMouse();
    painter.setPen(colour(active ? COLORS.text : COLORS.muted));
    painter.drawText(contents, Qt::AlignLeft | Qt::AlignVCenter, text());
  }
};

// The progress bar: a `panel` trough and border with a `gold` bar. Determinate mode fills the
// bar to the value; the busy animation moves a block to and fro, one step every
// PROGRESS_STEP_MS. While animated the range is 0..0, which assistive technology reads as
// "busy".
class BusyBar final : public QProgressBar {
 public:
  // The timer is a child of the bar, so it goes when the bar does; it is created but only started
  // by start_animation.
  explicit BusyBar(QWidget* parent) : QProgressBar(parent), timer_(new QTimer(this)) {
    setTextVisible(false);
    setRange(0, 100);
    setValue(0);
    setFixedHeight(PROGRESS_HEIGHT);
    setFocusPolicy(Qt::NoFocus);
    timer_->setInterval(PROGRESS_STEP_MS);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { step(); });
  }

  bool animating() const { return timer_->isActive(); }

  // A second call while already animating keeps the running timer and the block's position.
  void start_animation() {
    setRange(0, 0);
    if (!timer_->isActive()) {
      timer_->start();
    }
    update();
  }

  // Falls back to the last percentage, so a bar at 40% before the animation shows 40% again.
  void stop_animation() {
    timer_->stop();
    setRange(0, 100);
    setValue(static_cast<int>(std::lround(percent_)));
    update();
  }

  // Also ends any animation. Clamping gives 130 → 100 and −5 → 0, and rounding gives 42.6 → 43.
  void set_percent(double percent) {
    timer_->stop();
    percent_ = std::clamp(percent, 0.0, 100.0);
    setRange(0, 100);
    setValue(static_cast<int>(std::lround(percent_)));
    update();
  }

 protected:
  // A 1px `panel` margin is left around the gold, which makes the border.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), colour(COLORS.panel));
    const QRectF inner = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (animating()) {
      // With an inner width of 400: the block is 80px wide and x runs from left (position 0) to
      // left + 320 (position 80), where the block's right edge meets the inner right edge.
      const double block = inner.width() * BLOCK / 100.0;
      const double x = inner.left() + (inner.width() - block) * position_ / (100.0 - BLOCK);
      painter.fillRect(QRectF(x, inner.top(), block, inner.height()), colour(COLORS.gold));
    } else if (percent_ > 0) {
      painter.fillRect(
          QRectF(inner.left(), inner.top(), inner.width() * percent_ / 100.0, inner.height()),
          colour(COLORS.gold));
    }
  }

 private:
  static constexpr int BLOCK = 20;  // width of the moving block, in percent of the bar

  // Moves one unit per tick and reverses at 0 and at 100 − BLOCK = 80, so one sweep takes 80 × 15
  // ms = 1.2 s.
  void step() {
    position_ += direction_;
    if (position_ <= 0 || position_ >= 100 - BLOCK) {
      direction_ = -direction_;
    }
    update();
  }

  QTimer* timer_;
  double percent_ = 0;
  // In percent of the bar, from 0 to 100 − BLOCK; paintEvent maps this range onto the travel of
  // the block.
  int position_ = 0;
  int direction_ = 1;
};

// The progress bar is stored as a QProgressBar; this cast depends on build_widget creating it as a
// BusyBar.
BusyBar* busy_bar(QProgressBar* bar) {
  return static_cast<BusyBar*>(bar);
}

// `_label`: a plain-text label on the column's background, left-justified, in "Segoe UI".
QLabel* make_label(QWidget* parent, std::string_view text, int size = 10, bool bold = false,
                   std::optional<std::string_view> text_colour = std::nullopt, int wrap = 0) {
  // Plain text, so a server's name or an error holding "<" is shown as it is and never read as
  // markup.
  auto* label = new QLabel(qt_text(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(window_font(size, bold));
  set_text_colour(label, colour(text_colour.value_or(COLORS.text)));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The maximum width makes wrapped lines break at WRAP_WIDTH (470px) even when the column is
  // wider.
  if (wrap > 0) {
    label->setWordWrap(true);
    label->setMaximumWidth(wrap);
  }
  return label;
}

// A text entry labelled by `label`, as assistive technology sees it.
QLineEdit* make_entry(QWidget* parent, const FontStyle& font, const QString& name, QLabel* label) {
  auto* entry = new QLineEdit(parent);
  entry->setFont(window_font(font));
  // %1 becomes the mask's code point as a decimal number (9679), which is how this property takes
  // its character.
  entry->setStyleSheet(
      style_sheet(
          QStringLiteral("QLineEdit { background-color: {panel}; color: {text};"
                         " border: 1px solid {panel}; padding: {entry_pad_y}px {text_pad_x}px;"
                         " lineedit-password-character: %1; selection-background-color: {gold};"
                         " selection-color: {open_text}; }"
                         "QLineEdit:focus { border-color: {gold}; }"
                         "QLineEdit:disabled { color: {muted}; }"))
          .arg(static_cast<unsigned>(PASSWORD_MASK_CHARACTER)));
  entry->setAccessibleName(name);
  // Links the label to the entry, so the label's shortcut and assistive technology both lead to
  // the entry.
  label->setBuddy(entry);
  return entry;
}

// Not auto-default: taking the focus never turns the button into the window's default one.
QPushButton* make_button(QWidget* parent, std::string_view caption, const QString& sheet) {
  auto* button = new QPushButton(qt_text(caption), parent);
  button->setFlat(true);
  button->setAutoDefault(false);
  button->setStyleSheet(sheet);
  return button;
}

}  // namespace

// Called both from main and from the view's constructor; the static flag makes every call after
// the first do nothing.
void prepare_application() {
  static bool prepared = false;
  if (prepared) {
    return;
  }
  prepared = true;
  // Every QFont asking for "Segoe UI" gets "Open Sans" wherever the first is not installed.
  QFont::insertSubstitution(qt_text(FONT_FAMILY), qt_text(FONT_SUBSTITUTE));
  // If the Fusion style cannot be created, the platform's own style stays.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    QApplication::setStyle(fusion);
  }
}

// Has to run before the QApplication is constructed, because the platform plugin is chosen then. A
// QT_QPA_PLATFORM set by the user always wins.
void use_offscreen_when_headless() {
  if (kestrun_unified::platform::IS_WINDOWS) {
    return;
  }
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    return;
  }
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
}

// The default announcer forwards to QAccessible. The window has no parent; window_ tracks it, and
// this view or destroy deletes it.
QtLauncherView::QtLauncherView()
    : announce_([](QAccessibleEvent& event) { QAccessible::updateAccessibility(&event); }) {
  prepare_application();
  auto* window = new LauncherWindow;
  window_ = window;
  widgets_.window = window;
  window->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
  window->setMinimumSize(MIN_WINDOW_WIDTH, MIN_WINDOW_HEIGHT);

  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, colour(COLORS.bg));
  palette.setColor(QPalette::WindowText, colour(COLORS.text));
  palette.setColor(QPalette::Base, colour(COLORS.panel));
  palette.setColor(QPalette::AlternateBase, colour(COLORS.panel));
  palette.setColor(QPalette::Text, colour(COLORS.text));
  palette.setColor(QPalette::Button, colour(COLORS.panel));
  palette.setColor(QPalette::ButtonText, colour(COLORS.text));
  palette.setColor(QPalette::Highlight, colour(COLORS.gold));
  palette.setColor(QPalette::HighlightedText, colour(OPEN_BUTTON_TEXT));
  palette.setColor(QPalette::PlaceholderText, colour(COLORS.muted));
  window->setPalette(palette);
  // Without auto-fill the Window colour set above would not paint the background.
  window->setAutoFillBackground(true);
}

// If the window is already gone, window_ is null and the delete does nothing.
QtLauncherView::~QtLauncherView() {
  // A window that was never closed goes with its view (on the UI thread, while the
  // application exists); a closed one is gone already.
  delete window_.data();
}

// Null once the window has been destroyed.
QMainWindow* QtLauncherView::window() const {
  return window_.data();
}

// The input is kept even when the window is gone; the actions check input_ again when they run.
void QtLauncherView::bind(LauncherInput& input) {
  input_ = &input;
  auto* window = static_cast<LauncherWindow*>(window_.data());
  if (window == nullptr) {
    return;
  }
  // The close runs after the close event has been handled, from the application, so that
  // destroying the window never happens inside one of its own handlers.
  window->on_close = [this, window = QPointer<QMainWindow>(window)] {
    QTimer::singleShot(0, qApp, [this, window] {
      if (window && input_ != nullptr) {
        input_->close_launcher();
      }
    });
  };
}

void QtLauncherView::set_title(const std::string& title) {
  if (window_) {
    window_->setWindowTitle(QString::fromStdString(title));
  }
}

// Builds COLUMN_LAYOUT in order. A label must come before its field, since the field's builder
// links itself to the label already built (server_label before server_row, email_label before
// email, password_label before password).
void QtLauncherView::build() {
  if (!window_) {
    return;
  }
  auto* column = new QWidget(window_);
  column->setObjectName(QStringLiteral("column"));
  column->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(COLUMN_PAD_X, COLUMN_PAD_Y, COLUMN_PAD_X, COLUMN_PAD_Y);
  layout->setSpacing(0);
  widgets_.column = column;
  // The layout table, top to bottom: spacing above and below each widget; a left widget keeps
  // its natural width at the left edge, the others stretch across the column.
  for (const ColumnEntry& entry : COLUMN_LAYOUT) {
    if (entry.above > 0) {
      layout->addSpacing(entry.above);
    }
    if (entry.widget == ColumnWidget::server_row) {
      // The server row is a layout with two widgets in it, so it cannot go through build_widget.
      layout->addLayout(build_server_row(column, entry.font));
    } else {
      // Placement::left aligns the widget to the left at its natural width; an empty alignment
      // lets full_width and wrapped widgets stretch.
      layout->addWidget(build_widget(column, entry), 0,
                        entry.placement == Placement::left ? Qt::AlignLeft : Qt::Alignment());
    }
    if (entry.below > 0) {
      layout->addSpacing(entry.below);
    }
  }
  // Any spare height collects below the last widget, so the column stays packed at the top.
  layout->addStretch(1);
  window_->setCentralWidget(column);

  // The keyboard follows the column.
  const QtLauncherWidgets& w = widgets_;
  // All eight widgets must exist by now; the tab order chains them top to bottom.
  QWidget* order[] = {w.selector,       w.refresh_button, w.email,        w.password,
                      w.remember_check, w.open_button,    w.clear_button, w.account_button};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    QWidget::setTabOrder(order[i], order[i + 1]);
  }
  // Needs every widget built, since it connects to each one.
  connect_controls();
}

// Builds the drop-down and, to its right, the refresh button. The drop-down starts disabled until
// set_enabled turns it on.
QLayout* QtLauncherView::build_server_row(QWidget* column, const FontStyle& font) {
  // A nested layout, not a frame, keeps the drop-down a sibling of its label, which is how
  // assistive technology finds the label.
  QtLauncherWidgets& w = widgets_;
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(SERVER_ROW_GAP);
  w.selector = new SelectorBox(column);
  w.selector->setEditable(false);
  w.selector->setEnabled(false);
  w.selector->setFont(window_font(font));
  // The box is sized from a minimum content length, so long server names do not widen the column.
  w.selector->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  w.selector->setStyleSheet(style_sheet(QStringLiteral(
      "QComboBox { background-color: {panel}; color: {text}; border: 1px solid {panel};"
      " padding: {selector_pad}px; }"
      "QComboBox:focus { border-color: {gold}; }"
      "QComboBox:disabled { background-color: {panel}; color: {muted}; }"
      "QComboBox::drop-down { border: none; width: 26px; }"
      "QComboBox::down-arrow { image: none; width: 0px; height: 0px; }"
      "QComboBox QAbstractItemView { background-color: {panel}; color: {text}; border: none;"
      " selection-background-color: {gold}; selection-color: {open_text}; outline: none; }")));
  w.selector->setAccessibleName(qt_text(SERVER_LABEL_TEXT));
  // Relies on server_label having been built by an earlier entry of the table.
  w.server_label->setBuddy(w.selector);
  // Stretch 1 against the button's 0 gives the drop-down all the width the button does not take.
  row->addWidget(w.selector, 1);
  w.refresh_button = make_button(
      column, REFRESH_TEXT,
      style_sheet(QStringLiteral(
          "QPushButton { background-color: {panel}; color: {text}; border: 1px solid {panel};"
          " padding: {refresh_pad_y}px {refresh_pad_x}px; }"
          "QPushButton:hover, QPushButton:pressed { background-color: {panel_active}; }"
          "QPushButton:focus { border-color: {gold}; }"
          "QPushButton:disabled { color: {muted}; }")));
  row->addWidget(w.refresh_button, 0);
  return row;
}

QWidget* QtLauncherView::build_widget(QWidget* column, const ColumnEntry& entry) {
  QtLauncherWidgets& w = widgets_;
  // Only wrapped entries (description, status, session) get WRAP_WIDTH; the other labels do not
  // wrap.
  const auto label = [&](std::string_view text, std::string_view text_colour) {
    return make_label(column, text, entry.font.points, entry.font.bold, text_colour,
                      entry.placement == Placement::wrapped ? WRAP_WIDTH : 0);
  };
  switch (entry.widget) {
    case ColumnWidget::title:
      return w.title = label(TITLE_TEXT, COLORS.gold);
    case ColumnWidget::tagline:
      return w.tagline = label(TAGLINE_TEXT, COLORS.text);
    case ColumnWidget::server_label:
      return w.server_label = label(SERVER_LABEL_TEXT, COLORS.gold);
    case ColumnWidget::description:
      return w.description = label(INITIAL_DESCRIPTION, COLORS.muted);
    case ColumnWidget::email_label:
      return w.email_label = label(EMAIL_LABEL_TEXT, COLORS.text);
    case ColumnWidget::email:
      // Uses email_label, which the table builds just before this entry.
      return w.email = make_entry(column, entry.font, qt_text(EMAIL_LABEL_TEXT), w.email_label);
    case ColumnWidget::password_label:
      return w.password_label = label(PASSWORD_LABEL_TEXT, COLORS.text);
    case ColumnWidget::password:
      w.password = make_entry(column, entry.font, qt_text(PASSWORD_LABEL_TEXT), w.password_label);
      w.password->setEchoMode(QLineEdit::Password);
      return w.password;
    case ColumnWidget::remember_check:
      return w.remember_check = new RememberBox(qt_text(REMEMBER_TEXT), column);
    case ColumnWidget::open_button:
      w.open_button = make_button(
          column, INITIAL_OPEN_CAPTION,
          style_sheet(QStringLiteral(
              "QPushButton { background-color: {gold}; color: {open_text};"
              " border: 1px solid {gold}; padding: {open_pad_y}px {text_pad_x}px; }"
              "QPushButton:hover, QPushButton:pressed { background-color: {open_active};"
              " border-color: {open_active}; }"
              "QPushButton:focus { border-color: {open_text}; }"
              "QPushButton:disabled { background-color: {open_disabled}; border-color: "
              "{open_disabled};"
              " color: {open_text}; }")));
      // Only the open button takes the table's font; the clear and account buttons keep the
      // default one.
      w.open_button->setFont(window_font(entry.font));
      return w.open_button;
    case ColumnWidget::progress:
      w.progress = new BusyBar(column);
      w.progress->setAccessibleName(QStringLiteral("Progresso"));
      return w.progress;
    case ColumnWidget::status:
      return w.status = label(INITIAL_STATUS, COLORS.muted);
    case ColumnWidget::session_label:
      return w.session_label = label(INITIAL_SESSION, COLORS.muted);
    case ColumnWidget::clear_button:
      return w.clear_button = make_button(
                 column, CLEAR_TEXT,
                 style_sheet(QStringLiteral(
                     "QPushButton { background-color: {panel}; color: {text};"
                     " border: 1px solid {panel}; padding: {clear_pad_y}px {text_pad_x}px; }"
                     "QPushButton:hover, QPushButton:pressed { background-color: {panel_active}; }"
                     "QPushButton:focus { border-color: {gold}; }"
                     "QPushButton:disabled { color: {muted}; }")));
    case ColumnWidget::account_button:
      w.account_button = make_button(
          column, ACCOUNT_TEXT,
          style_sheet(QStringLiteral(
              "QPushButton { background-color: {bg}; color: {gold}; border: 1px solid {bg};"
              " padding: {account_pad_y}px {text_pad_x}px; }"
              "QPushButton:hover, QPushButton:pressed { background-color: {bg}; color: {gold}; }"
              "QPushButton:focus { border-color: {gold}; }")));
      w.account_button->setCursor(Qt::PointingHandCursor);
      return w.account_button;
    // Never reached from build, which sends server_row to build_server_row; here it yields
    // nullptr.
    case ColumnWidget::server_row:
      break;  // a row of two widgets: build_server_row
  }
  return nullptr;
}

// Each action looks up input_ when it is triggered, so a click before bind does nothing. Using
// window_ as the context ends every connection when the window goes.
void QtLauncherView::connect_controls() {
  QtLauncherWidgets& w = widgets_;
  const auto call = [this](void (LauncherInput::*action)()) {
    return [this, action] {
      if (input_ != nullptr) {
        (input_->*action)();
      }
    };
  };
  QObject::connect(w.refresh_button, &QPushButton::clicked, window_,
                   call(&LauncherInput::reload_catalog));
  QObject::connect(w.open_button, &QPushButton::clicked, window_,
                   call(&LauncherInput::open_selected));
  // Pressing Enter in the password field does the same as clicking the open button.
  QObject::connect(w.password, &QLineEdit::returnPressed, window_,
                   call(&LauncherInput::open_selected));
  QObject::connect(w.clear_button, &QPushButton::clicked, window_,
                   call(&LauncherInput::clear_local_session));
  QObject::connect(w.account_button, &QPushButton::clicked, window_,
                   call(&LauncherInput::open_account));
  // activated fires only on a user's choice, never on the setCurrentIndex calls in select_entry or
  // set_selector_entries.
  QObject::connect(w.selector, &QComboBox::activated, window_, call(&LauncherInput::_on_selected));
}

void QtLauncherView::show_window() {
  if (window_) {
    window_->show();
  }
}

// The map is cleared and the pointers are reset first, so any later setter finds null and does
// nothing.
void QtLauncherView::destroy() {
  timers_.clear();
  widgets_ = QtLauncherWidgets{};
  delete window_.data();  // its children, the timers among them, go with it
}

bool QtLauncherView::exists() const {
  return !window_.isNull();
}

// Returns 0 and drops the callback when there is no window.
LauncherView::TimerId QtLauncherView::schedule(std::chrono::milliseconds delay,
                                               std::function<void()> callback) {
  if (!window_) {
    return 0;
  }
  const TimerId id = next_timer_++;
  // Parented to the window, so destroying the window also ends its pending timers.
  auto* timer = new QTimer(window_);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, window_,
                   [this, id, timer, callback = std::move(callback)] {
                     // The id is erased before the callback runs, so the callback can schedule new
                     // timers, and cancelling its own id simply finds nothing.
                     timers_.erase(id);
                     // deleteLater, because the timer is still inside its own timeout signal.
                     timer->deleteLater();
                     callback();
                   });
  timers_.emplace(id, timer);
  timer->start(delay);
  return id;
}

// An unknown id, one that has already fired, or 0 is simply ignored.
void QtLauncherView::cancel(TimerId timer) {
  const auto found = timers_.find(timer);
  if (found == timers_.end()) {
    return;
  }
  // The QPointer is null when the window, and the timer with it, has been deleted already.
  if (QTimer* pending = found->second.data()) {
    pending->stop();
    pending->deleteLater();
  }
  timers_.erase(found);
}

void QtLauncherView::open_in_browser(const std::string& url) {
  // Hands the address to the desktop's handler, which starts the browser detached.
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void QtLauncherView::process_pending_events() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Pending layout requests run first and then the column's layout is activated, so the repaints
// that follow see the final sizes, without running the whole event loop.
void QtLauncherView::process_idle_work() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  if (window_ && widgets_.column != nullptr && widgets_.column->layout() != nullptr) {
    widgets_.column->layout()->activate();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

// Returns 0 until build has made the column.
int QtLauncherView::natural_height() const {
  if (!window_ || widgets_.column == nullptr) {
    return 0;
  }
  QWidget* column = widgets_.column;
  int height = column->sizeHint().height();
  if (column->hasHeightForWidth()) {
    // The wrapped lines at the window's initial width.
    height = std::max(height, column->heightForWidth(WINDOW_WIDTH));
  }
  return height;
}

// Returns nullptr for any value not listed.
QWidget* QtLauncherView::control(Control control) const {
  switch (control) {
    case Control::selector:
      return widgets_.selector;
    case Control::refresh_button:
      return widgets_.refresh_button;
    case Control::email:
      return widgets_.email;
    case Control::password:
      return widgets_.password;
    case Control::remember_check:
      return widgets_.remember_check;
    case Control::open_button:
      return widgets_.open_button;
    case Control::clear_button:
      return widgets_.clear_button;
  }
  return nullptr;
}

// Any value other than Field::email gives the password entry.
QLineEdit* QtLauncherView::field(Field field) const {
  return field == Field::email ? widgets_.email : widgets_.password;
}

void QtLauncherView::set_enabled(Control which, bool enabled) {
  if (QWidget* widget = control(which)) {
    widget->setEnabled(enabled);
  }
}

bool QtLauncherView::is_enabled(Control which) const {
  const QWidget* widget = control(which);
  return widget != nullptr && widget->isEnabled();
}

void QtLauncherView::set_open_caption(const std::string& caption) {
  if (widgets_.open_button != nullptr) {
    // A button takes "&" for the mark of a keyboard shortcut; a server's name holding one
    // shows it as it is and makes no shortcut.
    QString text = QString::fromStdString(caption);
    // "A&B" becomes "A&&B", which the button shows as "A&B".
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    widgets_.open_button->setText(text);
  }
}

void QtLauncherView::set_selector_entries(const std::vector<std::string>& names) {
  if (widgets_.selector == nullptr) {
    return;
  }
  widgets_.selector->clear();
  for (const std::string& name : names) {
    widgets_.selector->addItem(QString::fromStdString(name));
  }
  // With index −1 the drop-down shows nothing until select_entry picks an entry.
  widgets_.selector->setCurrentIndex(-1);  // adding selects the first entry; undo that
}

void QtLauncherView::select_entry(int index) {
  if (widgets_.selector != nullptr) {
    widgets_.selector->setCurrentIndex(index);
  }
}

// −1 both when nothing is selected and when there is no drop-down.
int QtLauncherView::selected_entry() const {
  return widgets_.selector != nullptr ? widgets_.selector->currentIndex() : -1;
}

void QtLauncherView::set_description(const std::string& text) {
  if (widgets_.description != nullptr) {
    widgets_.description->setText(QString::fromStdString(text));
  }
}

void QtLauncherView::set_status(const std::string& text, Tone tone) {
  if (widgets_.status == nullptr) {
    return;
  }
  widgets_.status->setText(QString::fromStdString(text));
  set_text_colour(widgets_.status, tone_colour(tone));
  // Screen readers hear every change of the status line, a repeated text included.
  QAccessibleEvent event(widgets_.status, QAccessible::NameChanged);
  if (announce_) {
    announce_(event);
  }
}

// Unlike set_status, changing the session line sends no accessibility event.
void QtLauncherView::set_session(const std::string& text, Tone tone) {
  if (widgets_.session_label == nullptr) {
    return;
  }
  widgets_.session_label->setText(QString::fromStdString(text));
  set_text_colour(widgets_.session_label, tone_colour(tone));
}

std::string QtLauncherView::field_text(Field which) const {
  const QLineEdit* entry = field(which);
  // Returned as UTF-8; an empty string when the entry does not exist.
  return entry != nullptr ? entry->text().toStdString() : std::string();
}

void QtLauncherView::set_field_text(Field which, const std::string& text) {
  if (QLineEdit* entry = field(which)) {
    entry->setText(QString::fromStdString(text));
  }
}

bool QtLauncherView::remember() const {
  return widgets_.remember_check != nullptr && widgets_.remember_check->isChecked();
}

void QtLauncherView::set_remember(bool ticked) {
  if (widgets_.remember_check != nullptr) {
    widgets_.remember_check->setChecked(ticked);
  }
}

void QtLauncherView::focus_field(Field which) {
  // On a window that is not active Qt keeps the widget as the one to focus on activation.
  if (QLineEdit* entry = field(which)) {
    entry->setFocus(Qt::OtherFocusReason);
  }
}

// The three progress calls do nothing when the bar has not been built.
void QtLauncherView::start_progress_animation() {
  if (widgets_.progress != nullptr) {
    busy_bar(widgets_.progress)->start_animation();
  }
}

void QtLauncherView::stop_progress_animation() {
  if (widgets_.progress != nullptr) {
    busy_bar(widgets_.progress)->stop_animation();
  }
}

void QtLauncherView::set_progress(double percent) {
  if (widgets_.progress != nullptr) {
    busy_bar(widgets_.progress)->set_percent(percent);
  }
}

}  // namespace unified_launcher

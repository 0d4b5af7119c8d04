/*
 * Builds the simulated Mac's authorization dialog from a Request. programName and describeRequest
 * turn the request into the heading and the "Asks to:" lines, a drawn padlock sits beside them,
 * and a grid shows the program and the process. Deny is wired to reject and Allow to accept. Every
 * way of closing passes through done, which hands the answer to the callback at most once before
 * the dialog closes.
 */
#include "simmac/agent/agent_dialog.h"

#include <pwd.h>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace simmac::agent {

namespace {

// A request for exactly this one right, with no script, gets the install-a-helper heading.
constexpr std::string_view kBlessRight = "com.apple.ServiceManagement.blesshelper";

QString text(const std::string& s) { return QString::fromStdString(s); }

std::string userName(uid_t uid) {
  // Falls back to the numeric uid when the account cannot be looked up.
  if (const passwd* entry = getpwuid(uid)) return entry->pw_name;
  return "uid " + std::to_string(uid);
}

// A padlock, drawn for this dialog.
QPixmap padlock(qreal scale) {
  const int size = 56;
  // The drawing uses 56-unit logical coordinates. The backing pixmap is scaled by the device
  // ratio, so the padlock stays sharp on high-density screens.
  QPixmap pixmap(QSize(size, size) * scale);
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen shackle(QColor(0x8a, 0x8f, 0x98), 5.5);
  shackle.setCapStyle(Qt::FlatCap);
  painter.setPen(shackle);
  painter.setBrush(Qt::NoBrush);
  QPainterPath arc;
  arc.moveTo(17, 27);
  arc.lineTo(17, 18);
  // The shackle's top runs from 180° clockwise through 90° to 0°, a half-ellipse across the top of
  // a 22×24 box that joins the two legs.
  arc.arcTo(QRectF(17, 6, 22, 24), 180, -180);
  arc.lineTo(39, 27);
  painter.drawPath(arc);
  QLinearGradient body(0, 25, 0, 52);
  body.setColorAt(0, QColor(0xf5, 0xb7, 0x3b));
  body.setColorAt(1, QColor(0xd9, 0x8c, 0x10));
  painter.setPen(QPen(QColor(0xb0, 0x70, 0x0a), 1));
  painter.setBrush(body);
  painter.drawRoundedRect(QRectF(9, 25, 38, 27), 5, 5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x5a, 0x3a, 0x05));
  painter.drawEllipse(QPointF(28, 35), 3.5, 3.5);
  painter.drawRect(QRectF(26.5, 36, 3, 8));
  return pixmap;
}

}  // namespace

// Example: "/Applications/Foo Bar.app/Contents/MacOS/foo" gives "Foo Bar", and "/usr/bin/env"
// gives "env". A name without slashes comes back unchanged, and for nested bundles the last
// ".app/Contents/MacOS/" wins.
std::string programName(const std::string& executable) {
  // …/Name.app/Contents/MacOS/program: the application's name.
  const auto bundle = executable.rfind(".app/Contents/MacOS/");
  if (bundle != std::string::npos) {
    // Searching backwards from the match finds the slash before the bundle's name; if there is
    // none, the name starts at index 0.
    const auto start = executable.rfind('/', bundle);
    return executable.substr(start == std::string::npos ? 0 : start + 1,
                             bundle - (start == std::string::npos ? 0 : start + 1));
  }
  const auto slash = executable.rfind('/');
  return slash == std::string::npos ? executable : executable.substr(slash + 1);
}

// The script line comes first, then one line per right in request order. An empty request gives no
// lines and an empty "Asks to:" value.
std::vector<std::string> describeRequest(const Request& request) {
  std::vector<std::string> lines;
  if (!request.script.empty()) lines.push_back("run the script \u201c" + request.script + "\u201d as root");
  for (const auto& right : request.rights) {
    if (right == kBlessRight) {
      lines.push_back("install a helper tool that runs as root (" + right + ")");
    } else {
      lines.push_back("obtain the right \u201c" + right + "\u201d");
    }
  }
  return lines;
}

AgentDialog::AgentDialog(const Request& request, Answered answered, QWidget* parent)
    : QDialog(parent), _id(request.id), _answered(std::move(answered)) {
  setWindowTitle(QStringLiteral("Authentication Required"));
  setAccessibleName(windowTitle());
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setObjectName("authenticationDialog");

  const std::string name = programName(request.program);
  const auto asked = describeRequest(request);
  // The install heading applies only to exactly the one bless right with no script, and the script
  // heading only to a script with no rights. Every other mix, including a script together with
  // rights, keeps the generic heading.
  const bool installs = request.script.empty() && request.rights.size() == 1 && request.rights.front() == kBlessRight;
  std::string heading = "\u201c" + name + "\u201d wants to make changes.";
  if (installs) heading = "\u201c" + name + "\u201d wants to install a helper tool.";
  if (!request.script.empty() && request.rights.empty())
    heading = "\u201c" + name + "\u201d wants to run a script as root.";

  auto* icon = new QLabel;
  icon->setPixmap(padlock(devicePixelRatioF()));
  icon->setAlignment(Qt::AlignTop);
  icon->setAccessibleName(QStringLiteral("Administrator's authorization"));

  auto* title = new QLabel(text(heading));
  title->setObjectName("heading");
  title->setWordWrap(true);
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  title->setFont(bold);
  // Every label showing request strings uses plain text, so markup in a program name is shown
  // literally and not rendered.
  title->setTextFormat(Qt::PlainText);

  auto* explanation = new QLabel(QStringLiteral(
      "The administrator of this simulated Mac is asked to allow this. What is allowed runs with root's rights."));
  explanation->setWordWrap(true);
  explanation->setTextFormat(Qt::PlainText);

  auto* details = new QGridLayout;
  details->setHorizontalSpacing(10);
  details->setVerticalSpacing(4);
  int row = 0;
  auto addDetail = [&](const QString& label, const QString& value, const char* objectName) {
    auto* key = new QLabel(label);
    key->setAlignment(Qt::AlignRight | Qt::AlignTop);
    QPalette dim = key->palette();
    // Key labels are dimmed to the palette's placeholder colour.
    dim.setColor(QPalette::WindowText, dim.color(QPalette::PlaceholderText));
    key->setPalette(dim);
    auto* shown = new QLabel(value);
    shown->setObjectName(objectName);
    shown->setWordWrap(true);
    shown->setTextFormat(Qt::PlainText);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    shown->setAccessibleName(label + " " + value);
    details->addWidget(key, row, 0);
    details->addWidget(shown, row, 1);
    ++row;
  };
  QString what;
  // Joins the described lines with newlines, with none before the first.
  for (const auto& line : asked) what += (what.isEmpty() ? "" : "\n") + text(line);
  addDetail(QStringLiteral("Asks to:"), what, "action");
  addDetail(QStringLiteral("Program:"), text(request.program), "program");
  addDetail(QStringLiteral("Process:"),
            QString::number(request.pid) + QStringLiteral(", user ") + text(userName(request.uid)), "process");
  details->setColumnStretch(1, 1);

  _deny = new QPushButton(QStringLiteral("Deny"));
  _deny->setAccessibleName(QStringLiteral("Deny"));
  _deny->setAccessibleDescription(QStringLiteral("Refuse; nothing runs as root"));
  _allow = new QPushButton(QStringLiteral("Allow"));
  _allow->setAccessibleName(QStringLiteral("Allow"));
  _allow->setAccessibleDescription(QStringLiteral("Allow this with the administrator's rights"));
  // Enter on the first focus refuses: granting root takes a deliberate choice.
  _deny->setAutoDefault(true);
  _allow->setAutoDefault(true);
  // Both buttons are autoDefault, and Deny is also made the default, so Enter presses Deny while
  // no other button has taken it.
  _deny->setDefault(true);
  connect(_deny, &QPushButton::clicked, this, &QDialog::reject);
  connect(_allow, &QPushButton::clicked, this, &QDialog::accept);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(_deny);
  buttons->addWidget(_allow);

  // From here on, this local name hides the helper text() for the rest of the constructor.
  auto* text = new QVBoxLayout;
  text->setSpacing(10);
  text->addWidget(title);
  text->addWidget(explanation);
  text->addLayout(details);

  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(text, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->setSpacing(16);
  layout->addLayout(top);
  layout->addLayout(buttons);

  setMinimumWidth(460);
  setTabOrder(_deny, _allow);
  _deny->setFocus();
}

void AgentDialog::done(int result) {
  // std::exchange empties _answered before calling it, so a second done, such as a reject after
  // accept, answers nothing. The callback runs before the base class closes the dialog.
  if (auto answered = std::exchange(_answered, nullptr)) answered(_id, result == QDialog::Accepted);
  QDialog::done(result);
}

}  // namespace simmac::agent

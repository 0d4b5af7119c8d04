// The administrator's dialog of the simulated Mac: which program asks, for
// what, "Allow" and "Deny". It stands for the system's own authorization
// dialog, as a Linux authentication agent shows polkit's. Main thread only.
//
// Escape, closing the window and Enter on the first focus (Deny) refuse:
// only a deliberate "Allow" grants root's rights.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class QPushButton;

namespace simmac::agent {

// One question of simmac's privileged services.
struct Request {
  uint64_t id = 0;
  std::string program;  // the asking process's executable
  pid_t pid = 0;
  uid_t uid = 0;
  std::vector<std::string> rights;  // authorization rights asked for, or
  std::string script;               // a script to run as root
};

// What the dialog says, in words a person reads: the program's name (an
// application bundle's name, else the file's) and one line per thing asked.
std::string programName(const std::string& executable);
std::vector<std::string> describeRequest(const Request& request);

class AgentDialog : public QDialog {
 public:
  // Called exactly once, whichever way the dialog goes.
  using Answered = std::function<void(uint64_t id, bool allowed)>;
  AgentDialog(const Request& request, Answered answered, QWidget* parent = nullptr);

  uint64_t requestId() const { return _id; }
  QPushButton* allowButton() const { return _allow; }
  QPushButton* denyButton() const { return _deny; }

 protected:
  void done(int result) override;

 private:
  uint64_t _id;
  Answered _answered;
  QPushButton* _allow;
  QPushButton* _deny;
};

}  // namespace simmac::agent

// Runs a program file for an admitted client and answers its combined
// standard output and standard error.
#pragma once

#include <string>

#include "Kalvento-Common/RemoteHelper.h"

class HelperExecutionService {
 public:
  // Starts "/usr/bin/env" with `path` as the command and returns; the reply
  // comes from a background queue once the program has ended. The exit
  // status is not examined: what the program printed is the answer.
  void executeScriptAt(const std::string& path, RemoteHelper::OutputReply reply);
};

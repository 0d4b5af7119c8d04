// The application's side of the helper connection. The helper never calls
// it; it exists so both ends declare the same pair of interfaces.
#pragma once

class MainApplicationProtocol {
 public:
  virtual ~MainApplicationProtocol() = default;
};

// Renamed agent_socket.h, after the class it defines; kept only until relay_connection.cc
// includes that instead.
#pragma once

#include "relay/agent_socket.h"

#pragma once
// The Rhino plug-in setup as its users see it: the setup state, the version
// check, the running check and the installation (see rhino_setup/).
#include "rhino_setup/config.hpp"
#include "rhino_setup/install.hpp"
#include "rhino_setup/state.hpp"
#include "rhino_setup/window.hpp"
#include "rhino_setup/yak.hpp"

#pragma once
#include "vorevirarevezo/data.hpp"
#include "vorevirarevezo/device.hpp"
#include "vorevirarevezo/logging.hpp"
#include "vorevirarevezo/protocol.hpp"
#include "vorevirarevezo/tactile.hpp"

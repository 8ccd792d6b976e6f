#pragma once

namespace vantrel {} // namespace vantrel

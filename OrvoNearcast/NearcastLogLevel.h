#pragma once

// Ordered: debug < info < error.
enum class NearcastLogLevel { debug, info, error };

#pragma once
// A forwarded body as GIO sees it: reads block on the byte queue (WebKit reads custom-scheme
// streams off the main thread), and a cancelled read or a closed stream closes the queue so the
// transfer behind it ends.
#include <gio/gio.h>

#include <memory>

#include "services/byte_queue.h"

namespace velmo::host::gtk {

/// A new stream (one reference, the caller's) reading `queue`.
GInputStream* streamOf(std::shared_ptr<ByteQueue> queue);

}  // namespace velmo::host::gtk

/*
 * Wraps a ByteQueue in a GObject subclass of GInputStream, so that a C reader can pull from it.
 * streamOf() makes the object and then sets its queue, which the read, close and finalize hooks
 * dereference unchecked, so a stream must be made there. It shares ownership of the queue until
 * finalized.
 */
#include "engine/linux/queue_stream.h"

namespace velmo::host::gtk {
namespace {

struct QueueStream {
  GInputStream parent;
  // A pointer, because GObject allocates the instance as raw memory and runs no C++ constructor or
  // destructor on it.
  std::shared_ptr<ByteQueue>* queue;
};
struct QueueStreamClass {
  GInputStreamClass parent;
};
G_DEFINE_TYPE(QueueStream, queue_stream, G_TYPE_INPUT_STREAM)

gssize queue_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                         GError**) {
  ByteQueue& queue = **reinterpret_cast<QueueStream*>(stream)->queue;
  // If the cancellable is cancelled already, the callback runs at once and 0 comes back, leaving
  // nothing to disconnect.
  const gulong watch =
      cancellable != nullptr
          ? g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
                                    static_cast<ByteQueue*>(data)->close();
                                  }),
                                  &queue, nullptr)
          : 0;
  const std::size_t got = queue.read(static_cast<char*>(buffer), count);
  // Waits for a callback still running, so none touches the queue after the read returns.
  if (watch != 0) g_cancellable_disconnect(cancellable, watch);
  return static_cast<gssize>(got);
}

gboolean queue_stream_close(GInputStream* stream, GCancellable*, GError**) {
  (*reinterpret_cast<QueueStream*>(stream)->queue)->close();
  return TRUE;
}

void queue_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<QueueStream*>(object);
  (*self->queue)->close();
  delete self->queue;
  G_OBJECT_CLASS(queue_stream_parent_class)->finalize(object);
}

void queue_stream_class_init(QueueStreamClass* type) {
  G_OBJECT_CLASS(type)->finalize = queue_stream_finalize;
  G_INPUT_STREAM_CLASS(type)->read_fn = queue_stream_read;
  G_INPUT_STREAM_CLASS(type)->close_fn = queue_stream_close;
}

void queue_stream_init(QueueStream* self) { self->queue = nullptr; }

}  // namespace

GInputStream* streamOf(std::shared_ptr<ByteQueue> queue) {
  auto* stream = static_cast<QueueStream*>(g_object_new(queue_stream_get_type(), nullptr));
  stream->queue = new std::shared_ptr<ByteQueue>(std::move(queue));
  return G_INPUT_STREAM(stream);
}

}  // namespace velmo::host::gtk

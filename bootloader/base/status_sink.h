#pragma once
// A receiver of short status texts (the name of each file being unpacked),
// handed to long operations by whoever wants to show their progress, so that
// the operation needs to know nothing about what shows them.

/// send(context, text) is called with a text that is valid only during the
/// call: a receiver that keeps it, or hands it to another thread, copies it.
struct STATUS_SINK {
    void (*send)(void *context, const char *text);
    void *context;
};

/// Passes text to the sink; a null sink or one without a send function drops it.
inline void status_sink_send(const STATUS_SINK *sink, const char *text) {
    if (sink != nullptr && sink->send != nullptr) sink->send(sink->context, text);
}

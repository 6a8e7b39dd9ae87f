// Filter graphs: simple graphs of encoded output streams and complex graphs
// from the complex filter list, their buffer sources (fed by input streams)
// and buffer sinks (feeding output streams), and format negotiation with the
// encoders.
//
// To be filled in: init_simple_filtergraph, configure_filtergraph,
// configure_complex_filters, ist_in_filtergraph, init_input_filter,
// init_output_filter, configure_input_filter (video/audio buffer sources) and
// configure_output_filter (video/audio buffer sinks with the pixel format,
// sample format, rate and layout choices). Until then a conversion that needs
// a graph fails with "not built yet"; stream copies never reach them.
#include "engine/transcoder.h"
#include "media/errors.h"

PFilterGraph TAVTranscoder::init_simple_filtergraph(PInputStream, POutputStream) {
  throw EAVError("not built yet");
}

int TAVTranscoder::configure_filtergraph(PFilterGraph) { throw EAVError("not built yet"); }

int TAVTranscoder::configure_complex_filters() {
  if (filtergraphs.empty()) return 0;
  throw EAVError("not built yet");
}

bool TAVTranscoder::ist_in_filtergraph(PFilterGraph fg, PInputStream ist) {
  for (const auto& in : fg->inputs)
    if (in->ist == ist) return true;
  return false;
}

void TAVTranscoder::init_input_filter(PFilterGraph, AVFilterInOut*) { throw EAVError("not built yet"); }

void TAVTranscoder::init_output_filter(POutputFilter, AVFormatContext*) { throw EAVError("not built yet"); }

int TAVTranscoder::configure_input_filter(PFilterGraph, PInputFilter, AVFilterInOut*) {
  throw EAVError("not built yet");
}

int TAVTranscoder::configure_output_filter(PFilterGraph, POutputFilter, AVFilterInOut*) {
  throw EAVError("not built yet");
}

// Makes the system's own URL schemes and input formats known at module start,
// in the order LoadLibs registers them: the schemes first, then the inputs.
#include "inputs/AirAudio.h"
#include "inputs/BitmapCap.h"
#include "inputs/BufferProtocol.h"
#include "inputs/QtAudioCap.h"
#include "inputs/QtCap.h"
#include "inputs/ScreenCap.h"
#include "inputs/StreamProtocol.h"
#include "media/registry.h"

namespace {
struct Registration {
  Registration() {
    AddUrlSchemeRecord(&stream_protocol);
    AddUrlSchemeRecord(&buffer_protocol);
    for (const AVInputFormat* f :
         {&bmpcap_demuxer, &bmpcap2_demuxer, &air_demuxer, &gdi_demuxer, &qtcap_demuxer, &qtaudiocap_demuxer})
      AddInputFormatRecord(f);
  }
};
const Registration gRegistration;
}  // namespace

// Library objects that the delegates hand to the host. Their methods and the
// feature state they wrap come with the data-stream and data-track exports.
#pragma once

namespace zv::ffi {

class ByteStreamReader {};
class TextStreamReader {};
class RemoteDataTrack {};

}  // namespace zv::ffi

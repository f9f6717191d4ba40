#include "input/input.h"

bool open_input(const std::string &name, OpenFor purpose, OpenInput &in, Failure &why)
{
    if (!in.source.prepare(name, why) || !in.file.open(in.source.path(), why))
        return false;
    const StreamFormat &f = in.file.format();
    if (purpose == OpenFor::decoding) {
        if (f.bits_per_sample != 8 && f.bits_per_sample != 16) {
            why = {ErrorClass::depth, "unsupported bit depth (" + std::to_string(f.bits_per_sample) + "-bit; 8 and 16 are decoded)",
                   Shortage::none, std::nullopt};
            return false;
        }
        if (!in.file.open_codec(why))
            return false;
    }
    // Unreadable blocks leave no signature to check and flac's default speaker mask; but a file
    // whose metadata could not be read at all cannot be judged.
    Failure partly;
    const MetadataRead read = read_metadata(in.source.path(), in.metadata, partly);
    in.metadata_whole = read == MetadataRead::read;
    if (read == MetadataRead::failed) {
        why = partly;
        return false;
    }
    return true;
}

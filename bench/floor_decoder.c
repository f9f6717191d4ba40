/* The floor: libFLAC's C API alone, FLAC file in, interleaved PCM (8-bit unsigned, 16-bit
   little-endian) out to a file, nothing else. floor_decoder IN.flac OUT.pcm */
#include <stdio.h>
#include <stdlib.h>

#include <FLAC/stream_decoder.h>

/* 1,048,560 bytes: the largest block size, 65535, times 8 channels of 2 bytes. on_write therefore
   needs no bounds check. */
static unsigned char block[65535 * 8 * 2];

/* libFLAC delivers one array per channel; this interleaves them into block and writes it with a
   single fwrite. Depths other than 8 and 16 bits abort the decoding. */
static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder *d, const FLAC__Frame *frame,
                                               const FLAC__int32 *const buffer[], void *client)
{
    (void)d;
    unsigned n = frame->header.blocksize, ch = frame->header.channels, bits = frame->header.bits_per_sample;
    unsigned char *out = block;
    /* As tight as a careful caller would write it: a stereo path the compiler vectorises. */
    if (bits == 16 && ch == 2) {
        const FLAC__int32 *restrict l = buffer[0], *restrict r = buffer[1];
        unsigned char *restrict o = block;
        for (unsigned i = 0; i < n; i++, o += 4) {
            /* Low byte first: a sample of -2 becomes FE FF. */
            o[0] = (unsigned char)l[i];
            o[1] = (unsigned char)(l[i] >> 8);
            o[2] = (unsigned char)r[i];
            o[3] = (unsigned char)(r[i] >> 8);
        }
        out = o;
    } else if (bits == 16) {
        for (unsigned i = 0; i < n; i++)
            for (unsigned c = 0; c < ch; c++) {
                FLAC__int32 s = buffer[c][i];
                *out++ = (unsigned char)s;
                *out++ = (unsigned char)(s >> 8);
            }
    } else if (bits == 8) {
        /* WAV-style unsigned bytes: -128 becomes 0 and 0 becomes 128. */
        for (unsigned i = 0; i < n; i++)
            for (unsigned c = 0; c < ch; c++)
                *out++ = (unsigned char)(buffer[c][i] + 128);
    } else {
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    /* A short write, such as on a full disk, aborts the decoder instead of leaving a gap. */
    return fwrite(block, 1, (size_t)(out - block), (FILE *)client) == (size_t)(out - block)
               ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
               : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

/* Only reports; the exit status comes from the decoder's final state and from fclose. */
static void on_error(const FLAC__StreamDecoder *d, FLAC__StreamDecoderErrorStatus status, void *client)
{
    (void)d;
    (void)client;
    fprintf(stderr, "floor_decoder: %s\n", FLAC__StreamDecoderErrorStatusString[status]);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: floor_decoder IN.flac OUT.pcm\n");
        return 2;
    }
    FILE *out = fopen(argv[2], "wb");
    FLAC__StreamDecoder *d = FLAC__stream_decoder_new();
    if (!out || !d || FLAC__stream_decoder_init_file(d, argv[1], on_write, NULL, on_error, out) !=
                          FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return 1;
    /* The state check keeps a run that on_write aborted from counting as a success. */
    int ok = FLAC__stream_decoder_process_until_end_of_stream(d) &&
             FLAC__stream_decoder_get_state(d) == FLAC__STREAM_DECODER_END_OF_STREAM;
    FLAC__stream_decoder_delete(d);
    /* fclose comes first so that it runs in either case; it also reveals errors in flushing the
       last buffered bytes. */
    return fclose(out) == 0 && ok ? 0 : 1;
}

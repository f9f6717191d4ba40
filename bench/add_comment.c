/* Gives a FLAC file a COMMENT of N bytes, the hostile tag bench/run opens: add_comment FILE N */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <FLAC/metadata.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: add_comment FILE BYTES\n");
        return 2;
    }
    size_t n = strtoul(argv[2], NULL, 10);
    FLAC__Metadata_Chain *chain = FLAC__metadata_chain_new();
    FLAC__Metadata_Iterator *it = FLAC__metadata_iterator_new();
    if (!chain || !it || !FLAC__metadata_chain_read(chain, argv[1])) {
        fprintf(stderr, "add_comment: cannot read %s\n", argv[1]);
        return 1;
    }
    FLAC__metadata_iterator_init(it, chain);
    FLAC__StreamMetadata *comments = NULL;
    /* Stops at the first comment block. If there is none, the iterator is left on the last block,
       and the new one goes in after that. */
    do {
        if (FLAC__metadata_iterator_get_block_type(it) == FLAC__METADATA_TYPE_VORBIS_COMMENT)
            comments = FLAC__metadata_iterator_get_block(it);
    } while (!comments && FLAC__metadata_iterator_next(it));
    if (!comments) {
        comments = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        if (!comments || !FLAC__metadata_iterator_insert_block_after(it, comments))
            return 1;
    }
    FLAC__StreamMetadata_VorbisComment_Entry entry;
    /* The 8 is the length of "COMMENT=", so N = 5 gives an entry of 13 bytes. The terminating zero
       is allocated as well but not counted. */
    entry.length = (FLAC__uint32)(8 + n);
    entry.entry = malloc(entry.length + 1);
    if (!entry.entry)
        return 1;
    memcpy(entry.entry, "COMMENT=", 8);
    memset(entry.entry + 8, 'c', n);
    entry.entry[entry.length] = 0;
    /* The true makes libFLAC append a copy, so the buffer stays ours to free. In the write call,
       true lets the larger block use up existing padding, which can spare rewriting the whole
       file. */
    if (!FLAC__metadata_object_vorbiscomment_append_comment(comments, entry, true) ||
        !FLAC__metadata_chain_write(chain, true, false)) {
        fprintf(stderr, "add_comment: cannot write %s\n", argv[1]);
        return 1;
    }
    free(entry.entry);
    FLAC__metadata_iterator_delete(it);
    FLAC__metadata_chain_delete(chain);
    return 0;
}

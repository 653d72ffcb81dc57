/*
 * Writes one of two fixed texts to standard output and reports success: the usage help, or a
 * one-line version string joined at compile time from QUILTRA_VERSION. The build must define
 * QUILTRA_VERSION as a string literal; if it is not defined, the #error stops compilation, and if
 * it is defined as anything other than a literal, the concatenation below does not compile. Both
 * texts sit in an anonymous namespace, so answerInformationRequest is the only way to reach them.
 * The help describes the arguments, how tile names map to grid places and the stack's quarter
 * turn, and every exit status with its message.
 */
#include "run/help_text.h"

#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/exit_status.h"

#ifndef QUILTRA_VERSION
#error "QUILTRA_VERSION must give the project version"
#endif

namespace {

// Kept to 79 columns. The exit statuses and their messages are listed in the
// same form as in the README and the man page, which a test compares.
constexpr char kHelp[] =
    "Usage: quiltra OUTPUT INPUTDIR [X_SIZE Y_SIZE OVERLAP]\n"
    "       quiltra [--dry-run] [-q] [--] OUTPUT INPUTDIR [X_SIZE Y_SIZE OVERLAP]\n"
    "       quiltra --help | --version\n"
    "\n"
    "Stitches the TIFF tiles of a microscope montage in INPUTDIR into one TIFF\n"
    "stack, OUTPUT, that ImageJ opens as a stack of 16-bit grey pages.\n"
    "\n"
    "Options come before OUTPUT; -- ends them (for an OUTPUT that begins with -).\n"
    "      --dry-run  check every tile as a run would, then list the stack, the\n"
    "                 memory, each tile's place and a map of the grid in the\n"
    "                 stack instead of writing it; the status is the check's\n"
    "  -q, --quiet    no warnings and no live progress line (errors stay)\n"
    "  -h, --help     this help\n"
    "      --version  the version\n"
    "\n"
    "  OUTPUT    the stack to write; it is written beside its final name and\n"
    "            renamed into place when whole, so a failed or interrupted run\n"
    "            leaves an existing OUTPUT as it was\n"
    "  INPUTDIR  the directory of the tiles: every entry whose name contains\n"
    "            \".tif\" (any letter case), in byte order of the names; an\n"
    "            empty argument means the current directory\n"
    "  X_SIZE Y_SIZE OVERLAP\n"
    "            tiles per grid row, grid rows, and the overlap of neighbouring\n"
    "            tiles in percent; all three or none. Each is read as a decimal\n"
    "            integer prefix (12abc is 12); anything else, or a number\n"
    "            outside the signed 32-bit range, counts as 0.\n"
    "\n"
    "Without X_SIZE Y_SIZE OVERLAP, the montage description file (the first\n"
    "*.txt file of INPUTDIR by name) gives them in lines such as\n"
    "  Montage Positions - (12) (4 by 3)\n"
    "  Montage= Overlap 10\n"
    "\n"
    "The first tile fixes the tile size and the page count. Tile n (from 0, in\n"
    "name order) lies in grid row n / X_SIZE, at place n mod X_SIZE. In the\n"
    "tiles' own frame (x along a TIFF row, y down the page) tile 0 shows the\n"
    "bottom-right corner of the specimen, the next tile of a grid row lies to\n"
    "its left, the next grid row above. The stack is that mosaic turned a\n"
    "quarter turn counter-clockwise: tile 0 in the top-right corner, the tiles\n"
    "of a grid row downward, the grid rows leftward; each tile's first row\n"
    "becomes the left column of its area. For 4 x 3 tiles:\n"
    "\n"
    "  tiles' own frame      stack\n"
    "  11 10  9  8            8  4  0\n"
    "   7  6  5  4            9  5  1\n"
    "   3  2  1  0           10  6  2\n"
    "                        11  7  3\n"
    "\n"
    "Neighbouring tiles step by (100 - OVERLAP) percent of the tile size; where\n"
    "they overlap, the larger sample wins.\n"
    "\n"
    "Each refusal below is followed on standard error by a line\n"
    "\"quiltra: PATH: what: why\" naming the tile, page or file and the reason.\n"
    "Likely mistakes (names such as t1 ... t12 without zero padding, a tile of\n"
    "another size or page count, reduced-resolution pages, signed or float\n"
    "samples, more or fewer tiles than grid cells, two of the three settings)\n"
    "are warned about on standard error; the run goes on as without them.\n"
    "\n"
    "Exit status (messages on standard output unless noted):\n"
    "  0  the stack was written (an empty 166-byte stack when INPUTDIR holds\n"
    "       no tile)\n"
    "  1  \"Quiltra (outputfile) (inputdir) [x_size] [y_size] [overlap]\":\n"
    "       fewer than two arguments, or an unknown option\n"
    "  1  \"unsupported grid settings\": tiles found, but X_SIZE or Y_SIZE below\n"
    "       1, or OVERLAP above 100\n"
    "  1  \"error in tiff tag\": a page lacks ImageWidth, ImageLength or\n"
    "       BitsPerSample (no SamplesPerPixel counts as one sample per pixel)\n"
    "  1  \"unsupported BitsPerSample N\": a page is not 16 bits per sample\n"
    "  1  \"unsupported SamplePerPixel N\": a page is not one sample per pixel\n"
    "  1  \"unsupported stack size\": the stack would not fit a classic TIFF\n"
    "  2  \"error on open tiff\": a tile cannot be opened as TIFF, or is not a\n"
    "       regular file\n"
    "  2  \"error on open input directory\": INPUTDIR does not exist, is not a\n"
    "       directory or cannot be listed\n"
    "  2  \"quiltra: too few file descriptors: the limit is N, M are open\n"
    "       (ulimit -n)\" (standard error): not one tile can be opened at a time\n"
    "  3  \"memory allocation error.\" (standard error): not enough memory, for\n"
    "       the stitch or for libtiff decoding a tile\n"
    "  4  \"error on write output\": the output cannot be created, reserved or\n"
    "       written, or it is one of the tiles; nothing is left behind\n"
    "  5  \"quiltra: PATH: page N: R rows could not be read\" (standard error,\n"
    "       one line per damaged page): stack written, but some tile data could\n"
    "       not be read; one line per tile whose page chain breaks, \"quiltra:\n"
    "       PATH: pages N to M: missing: WHY\" or, past the page count or in the\n"
    "       first tile (which then fixes it), \"quiltra: PATH: the page chain\n"
    "       breaks after page N: WHY\"; and \"quiltra: PATH: changed since it\n"
    "       was checked: read as it is now\" after the lines of a tile that\n"
    "       changed during the run\n"
    "\n"
    "More in quiltra(1).\n";

// Adjacent string literals are joined into one array at compile time, so the version line costs no
// work at run time and always ends in a newline, like the help text.
constexpr char kVersionLine[] = "quiltra " QUILTRA_VERSION "\n";

}  // namespace

// The request must be a non-null, NUL-terminated string, because it goes straight to strcmp. Only
// an exact match with kHelpRequest selects the help. Every other string selects the version line,
// kVersionRequest included. A caller that passed "-h" unchanged would therefore get the version
// line, so a short option has to be mapped to kHelpRequest before this call.
int answerInformationRequest(const char* request) {
    // Either text goes to standard output through sayBytes in a single call. The texts are
    // null-terminated arrays, so the choice between them is made by pointer and nothing is copied.
    sayBytes(stdout, std::strcmp(request, kHelpRequest) == 0 ? kHelp : kVersionLine);
    // The status is kStatusSuccess in every case: the result of sayBytes is not consulted, so the
    // returned value does not depend on whether the text reached standard output.
    return kStatusSuccess;
}

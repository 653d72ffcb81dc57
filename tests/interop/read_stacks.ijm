// Prints what ImageJ makes of each stack named in the list file given as the
// argument; each list line is "FOLDER<tab>x,y x,y ...", the folder holding
// only the stack, the points those whose samples to print.
//
// ImageJ 1.x's open() of a single file first builds its menu bar, which
// fails without a display; opening the folder (File > Import > Image
// Sequence) reads the file with the same TIFF reader and needs no menus.
setBatchMode(true);
lines = split(File.openAsString(getArgument()), "\n");
for (i = 0; i < lines.length; i++) {
    fields = split(lines[i], "\t");
    open(fields[0]);
    Stack.getDimensions(width, height, channels, slices, frames);
    print("stack " + i + " " + width + " " + height + " " + channels + " " + slices + " "
          + frames + " " + nSlices + " " + bitDepth);
    print("description " + replace(getInfo("image.description"), "\n", "|"));
    points = split(fields[1], " ");
    for (s = 1; s <= nSlices; s++) {
        setSlice(s);
        // Position-weighted, so a shifted or mirrored page changes it; exact in a double.
        sum = 0;
        for (y = 0; y < height; y++) {
            for (x = 0; x < width; x++) {
                sum = sum + getPixel(x, y) * ((7 * x + 13 * y) % 101 + 1);
            }
        }
        line = "slice " + s + " " + d2s(sum, 0);
        for (j = 0; j < points.length; j++) {
            xy = split(points[j], ",");
            line = line + " " + getPixel(parseInt(xy[0]), parseInt(xy[1]));
        }
        print(line);
    }
    close();
}
// A macro error ends the run without a failing status; this line proves it ran through.
print("done");

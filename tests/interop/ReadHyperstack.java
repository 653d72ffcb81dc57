// Prints what ImageJ's own TIFF opener makes of each stack given: its
// channels, slices and frames, whether it is a hyperstack, and its
// calibration. ij.io.Opener needs no display, unlike the macro open().
import ij.ImagePlus;
import ij.io.Opener;
import ij.measure.Calibration;

public class ReadHyperstack {
    public static void main(String[] args) {
        for (int i = 0; i < args.length; i++) {
            ImagePlus image = new Opener().openImage(args[i]);
            if (image == null) {
                System.out.println("stack " + i + " unreadable");
                continue;
            }
            Calibration c = image.getCalibration();
            System.out.println("stack " + i + " " + image.getNChannels() + " " + image.getNSlices()
                    + " " + image.getNFrames() + " " + image.isHyperStack() + " "
                    + image.getStackSize() + " " + c.getUnit() + " "
                    + String.format("%.6f %.6f", c.pixelWidth, c.pixelHeight));
        }
        System.out.println("done");
    }
}

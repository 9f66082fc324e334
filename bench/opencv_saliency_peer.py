"""OpenCV's two static saliency methods (cv2.saliency, in opencv-contrib) as peers of the SESS row,
served from the contrib environment of bench/opencv_contrib_peer.py (the contrib wheel and the plain
wheel both install cv2). One command per line:

  load <path>       read a (H, W, 3) uint8 BGR image from a .npy file
  fine <path>       StaticSaliencyFineGrained on it; write the map (0..255, float32) to a .npy file
  spectral <path>   StaticSaliencySpectralResidual, the same way
Each command is answered with "done"."""
import sys


def serve():
    import cv2
    import numpy as np

    bgr = None
    makers = {"fine": cv2.saliency.StaticSaliencyFineGrained_create,
              "spectral": cv2.saliency.StaticSaliencySpectralResidual_create}
    for line in sys.stdin:
        command, _, path = line.strip().partition(" ")
        if command == "load":
            bgr = np.load(path)
        elif command in makers:
            _, sal = makers[command]().computeSaliency(bgr)
            sal = sal.astype(np.float32)
            if sal.max() <= 1.0:
                sal = sal * 255.0
            np.save(path, sal)
        print("done", flush=True)


if __name__ == "__main__":
    serve()

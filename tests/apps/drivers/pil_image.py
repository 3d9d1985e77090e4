# Pillow: image plugins imported by computed names, drawing, PNG and GIF.
import hashlib
import io

from PIL import Image, ImageDraw, ImageFilter

image = Image.new("RGB", (40, 30), "white")
draw = ImageDraw.Draw(image)
draw.rectangle((5, 5, 20, 20), fill="blue")
draw.ellipse((15, 10, 35, 28), outline="red")
image = image.filter(ImageFilter.SMOOTH)
print(hashlib.sha256(image.tobytes()).hexdigest())
for fmt in ("PNG", "GIF", "BMP", "TIFF", "JPEG"):
    out = io.BytesIO()
    image.save(out, format=fmt)
    out.seek(0)
    print(fmt, Image.open(out).format, Image.open(out).size)
Image.init()
print(".webp" in Image.registered_extensions(), len(Image.OPEN) > 20)

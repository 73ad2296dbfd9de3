// Implementation lands with the text layer.

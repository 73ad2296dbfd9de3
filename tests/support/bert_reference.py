#!/usr/bin/python3
"""Writes small BERT sentence-embedding models and encodes texts with a plain numpy forward
pass, as the reference the in-process encoder is checked against.

  bert_reference.py write DIR [--dtype f32|f16] [--seed N] [--semantic] [--layers N]
      [--hidden N] [--heads N] [--intermediate N] [--max-positions N]
  bert_reference.py encode DIR < texts.json > out.json

`write` creates DIR/config.json, DIR/vocab.txt and DIR/model.safetensors. Random weights by
default; --semantic writes near-identity layers and word vectors in which "postgresql",
"rdbms", "database" and "sql" share one direction (meaning visible in tests). `encode`
reads a JSON list of texts and prints {"ids": [[...]], "vectors": [[...]]}: the WordPiece
ids and the mean-pooled, unit-length vectors, computed in float64.
"""
import argparse
import json
import math
import struct
import sys
import unicodedata

import numpy as np

WORDS = ("the a is of and to in we use for our main database storage postgresql rdbms sql "
         "which version do what cache redis frontend written typescript cafe naive resume "
         "un ##able ##aff ##able play ##ing ##ed runn ##er hello world , . ? ! ' - ( ) "
         "中 文 字 é e").split()
SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
DB_WORDS = {"postgresql", "rdbms", "database", "sql"}
CONTENT_WORDS = {"cache", "redis", "frontend", "written", "typescript", "storage", "main",
                 "version", "hello", "world", "cafe"}


# ---- tokenizer ---------------------------------------------------------------------------

def _is_whitespace(c):
    return c in " \t\n\r" or unicodedata.category(c) == "Zs"


def _is_control(c):
    if c in "\t\n\r":
        return False
    return unicodedata.category(c).startswith("C")


def _is_punctuation(c):
    cp = ord(c)
    if 33 <= cp <= 47 or 58 <= cp <= 64 or 91 <= cp <= 96 or 123 <= cp <= 126:
        return True
    return unicodedata.category(c).startswith("P")


def _is_cjk(cp):
    return (0x4E00 <= cp <= 0x9FFF or 0x3400 <= cp <= 0x4DBF or 0x20000 <= cp <= 0x2A6DF
            or 0x2A700 <= cp <= 0x2B73F or 0x2B740 <= cp <= 0x2B81F or 0x2B820 <= cp <= 0x2CEAF
            or 0xF900 <= cp <= 0xFAFF or 0x2F800 <= cp <= 0x2FA1F)


def basic_words(text):
    out = []
    for c in text:
        cp = ord(c)
        if cp == 0 or cp == 0xFFFD or _is_control(c):
            continue
        if _is_whitespace(c):
            out.append(" ")
        elif _is_cjk(cp):
            out.append(" " + c + " ")
        else:
            out.append(c)
    words = []
    for token in "".join(out).split():
        token = unicodedata.normalize("NFD", token.lower())
        token = "".join(c for c in token if unicodedata.category(c) != "Mn")
        current = ""
        for c in token:
            if _is_punctuation(c):
                if current:
                    words.append(current)
                current = ""
                words.append(c)
            else:
                current += c
        if current:
            words.append(current)
    return " ".join(words).split()


def wordpiece(word, vocab):
    if len(word) > 100:
        return ["[UNK]"]
    pieces, start = [], 0
    while start < len(word):
        end, cur = len(word), None
        while start < end:
            sub = ("##" if start > 0 else "") + word[start:end]
            if sub in vocab:
                cur = sub
                break
            end -= 1
        if cur is None:
            return ["[UNK]"]
        pieces.append(cur)
        start = end
    return pieces


def encode_ids(text, vocab, max_length):
    pieces = [p for w in basic_words(text) for p in wordpiece(w, vocab)]
    pieces = pieces[:max_length - 2]
    return [vocab["[CLS]"]] + [vocab[p] for p in pieces] + [vocab["[SEP]"]]


# ---- safetensors -------------------------------------------------------------------------

def write_safetensors(path, tensors, dtype):
    header, blobs, offset = {}, [], 0
    for name, array in tensors.items():
        data = array.astype("<f2" if dtype == "f16" else "<f4").tobytes()
        header[name] = {"dtype": "F16" if dtype == "f16" else "F32",
                        "shape": list(array.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def read_safetensors(path):
    with open(path, "rb") as f:
        raw = f.read()
    n = struct.unpack("<Q", raw[:8])[0]
    header = json.loads(raw[8:8 + n])
    data = raw[8 + n:]
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        dt = {"F32": "<f4", "F16": "<f2"}[info["dtype"]]
        out[name] = np.frombuffer(data[begin:end], dtype=dt).astype(np.float64).reshape(
            info["shape"])
    return out


# ---- model -------------------------------------------------------------------------------

def write_model(args):
    import os
    os.makedirs(args.dir, exist_ok=True)
    vocab = SPECIAL + WORDS
    H, I, L = args.hidden, args.intermediate, args.layers
    config = {"architectures": ["BertModel"], "model_type": "bert", "hidden_size": H,
              "num_hidden_layers": L, "num_attention_heads": args.heads,
              "intermediate_size": I, "max_position_embeddings": args.max_positions,
              "vocab_size": len(vocab), "type_vocab_size": 2, "layer_norm_eps": 1e-12,
              "hidden_act": "gelu"}
    with open(os.path.join(args.dir, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(args.dir, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(vocab) + "\n")
    rng = np.random.default_rng(args.seed)
    t = {}
    if args.semantic:
        word = np.zeros((len(vocab), H))
        shared = rng.normal(size=H)
        for i, w in enumerate(vocab):
            if w in DB_WORDS:
                word[i] = shared + 0.2 * rng.normal(size=H)
            elif w in CONTENT_WORDS:
                word[i] = rng.normal(size=H)
        t["embeddings.word_embeddings.weight"] = word
        t["embeddings.position_embeddings.weight"] = np.zeros((args.max_positions, H))
        t["embeddings.token_type_embeddings.weight"] = np.zeros((2, H))
        scale = 0.0
    else:
        t["embeddings.word_embeddings.weight"] = rng.normal(size=(len(vocab), H))
        t["embeddings.position_embeddings.weight"] = 0.5 * rng.normal(size=(args.max_positions, H))
        t["embeddings.token_type_embeddings.weight"] = 0.5 * rng.normal(size=(2, H))
        scale = 0.3

    def norm(prefix):
        t[prefix + ".weight"] = np.ones(H) + (0.1 * rng.normal(size=H) if scale else 0)
        t[prefix + ".bias"] = 0.1 * rng.normal(size=H) if scale else np.zeros(H)

    def dense(prefix, out_dim, in_dim):
        t[prefix + ".weight"] = scale * rng.normal(size=(out_dim, in_dim))
        t[prefix + ".bias"] = scale * 0.3 * rng.normal(size=out_dim)

    norm("embeddings.LayerNorm")
    for layer in range(L):
        p = "encoder.layer.%d." % layer
        for part in ("query", "key", "value"):
            dense(p + "attention.self." + part, H, H)
        dense(p + "attention.output.dense", H, H)
        norm(p + "attention.output.LayerNorm")
        dense(p + "intermediate.dense", I, H)
        dense(p + "output.dense", H, I)
        norm(p + "output.LayerNorm")
    if args.prefix:
        t = {"bert." + k: v for k, v in t.items()}
    write_safetensors(os.path.join(args.dir, "model.safetensors"), t, args.dtype)


def layer_norm(x, g, b, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * g + b


def gelu(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def forward(ids, w, c):
    H, heads = c["hidden_size"], c["num_attention_heads"]
    dh = H // heads
    eps = c["layer_norm_eps"]
    n = len(ids)
    x = (w["embeddings.word_embeddings.weight"][ids]
         + w["embeddings.position_embeddings.weight"][:n]
         + w["embeddings.token_type_embeddings.weight"][0])
    x = layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    for layer in range(c["num_hidden_layers"]):
        p = "encoder.layer.%d." % layer

        def lin(name, v):
            return v @ w[p + name + ".weight"].T + w[p + name + ".bias"]

        q = lin("attention.self.query", x).reshape(n, heads, dh).transpose(1, 0, 2)
        k = lin("attention.self.key", x).reshape(n, heads, dh).transpose(1, 0, 2)
        v = lin("attention.self.value", x).reshape(n, heads, dh).transpose(1, 0, 2)
        s = q @ k.transpose(0, 2, 1) / math.sqrt(dh)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s = s / s.sum(axis=-1, keepdims=True)
        ctx = (s @ v).transpose(1, 0, 2).reshape(n, H)
        x = layer_norm(lin("attention.output.dense", ctx) + x,
                       w[p + "attention.output.LayerNorm.weight"],
                       w[p + "attention.output.LayerNorm.bias"], eps)
        h = gelu(lin("intermediate.dense", x))
        x = layer_norm(lin("output.dense", h) + x, w[p + "output.LayerNorm.weight"],
                       w[p + "output.LayerNorm.bias"], eps)
    pooled = x.mean(axis=0)
    return pooled / max(np.linalg.norm(pooled), 1e-12)


def encode(args):
    import os
    with open(os.path.join(args.dir, "config.json")) as f:
        c = json.load(f)
    with open(os.path.join(args.dir, "vocab.txt"), encoding="utf-8") as f:
        vocab = {line.rstrip("\n"): i for i, line in enumerate(f)}
    w = read_safetensors(os.path.join(args.dir, "model.safetensors"))
    w = {k[5:] if k.startswith("bert.") else k: v for k, v in w.items()}
    texts = json.load(sys.stdin)
    ids = [encode_ids(t, vocab, c["max_position_embeddings"]) for t in texts]
    vectors = [forward(i, w, c).tolist() for i in ids]
    json.dump({"ids": ids, "vectors": vectors}, sys.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["write", "encode"])
    ap.add_argument("dir")
    ap.add_argument("--dtype", choices=["f32", "f16"], default="f32")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--semantic", action="store_true")
    ap.add_argument("--prefix", action="store_true", help="names start with 'bert.'")
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--hidden", type=int, default=32)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--intermediate", type=int, default=64)
    ap.add_argument("--max-positions", type=int, default=64)
    args = ap.parse_args()
    write_model(args) if args.command == "write" else encode(args)


if __name__ == "__main__":
    main()

"""Live SMPL motion-capture frames from the local capture server."""

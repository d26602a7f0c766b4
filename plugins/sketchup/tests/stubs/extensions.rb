# A stand-in for SketchUp's extension record.
class SketchupExtension
  attr_accessor :name, :path, :description, :creator

  def initialize(name, path)
    @name = name
    @path = path
  end
end
